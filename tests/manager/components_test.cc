// The service and its two companions: routing by identifier, the companions'
// reference operations, and what the injection component stores.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_double/host_double.h"
#include "service_fixture.h"

namespace lumo_test {
namespace {

// Exercises how the service and its two companions find each other through QueryInterface and what
// the service keeps of the objects handed to it. The tests reach a companion by asking a service
// for its identifier, then compare raw pointers to tell which component or stored object came
// back. CountingKnown objects stand in for the host's objects, and their counters show which
// reference or query calls were made on them. Most tests work on the fixture's service_, while the
// routing test and the last one also create a service of their own and end it with Release.
class ComponentsTest : public ServiceTest {
 protected:
  // The three components of `service` as IKnown, indexed by Who.
  enum Who { kService, kIoC, kManager, kUnchanged, kNull };
  // The returned order must match Who, because callers use its values as indexes. The EXPECT
  // checks do not stop the function, so a failed query leaves a null entry that CheckRouting
  // catches before using it. Each void pointer is cast to its own interface first, and only then
  // converted to IKnown.
  static std::vector<IKnown*> Components(CLUMOServiceImpl* service) {
    void* ioc = nullptr;
    void* mgr = nullptr;
    EXPECT_EQ(service->QueryInterface(LUMO_ID_IOC, &ioc), 1);
    EXPECT_EQ(service->QueryInterface(LUMO_ID_MANAGER, &mgr), 1);
    return {static_cast<ILUMOService*>(service), static_cast<IIoC*>(ioc),
            static_cast<IManager*>(mgr)};
  }
  static void CheckRouting(CLUMOServiceImpl* service);
};

// A failed ASSERT leaves only this function, so RoutingTable still goes on to its next step,
// including the Release of its second service.
void ComponentsTest::CheckRouting(CLUMOServiceImpl* service) {
  const std::vector<IKnown*> components = Components(service);
  ASSERT_NE(components[kIoC], nullptr);
  ASSERT_NE(components[kManager], nullptr);
  ASSERT_NE(components[kIoC], components[kService]);
  ASSERT_NE(components[kManager], components[kService]);
  ASSERT_NE(static_cast<void*>(components[kIoC]), static_cast<void*>(components[kManager]));

  struct Case {
    Who asked;
    const char* id;
    int32_t answer;
    Who out;
  };
  // Unanswered identifiers: near misses in length and letter case, the log
  // service and empty text.
  const char* const kOthers[] = {LUMO_ID_LOG, "", "com.kelpora.tavex.ioc",
                                 "com.kelpora.tavex.manager", "com.kelpora.tavex.Lumo",
                                 "com.kelpora.tavex.lum", "com.kelpora.tavex.lumo ",
                                 "com.kelpora.tavex.IoC2"};
  // A companion reaches itself and its service but not the other companion: kIoC asked for
  // LUMO_ID_MANAGER answers 0 and gives null. With the eight unanswered identifiers put to each of
  // the three components, the table grows to 9 + 24 = 33 cases.
  std::vector<Case> cases = {
      {kService, LUMO_ID_SERVICE, 1, kService}, {kService, LUMO_ID_IOC, 1, kIoC},
      {kService, LUMO_ID_MANAGER, 1, kManager}, {kIoC, LUMO_ID_SERVICE, 1, kService},
      {kIoC, LUMO_ID_IOC, 1, kIoC},             {kIoC, LUMO_ID_MANAGER, 0, kNull},
      {kManager, LUMO_ID_SERVICE, 1, kService}, {kManager, LUMO_ID_IOC, 0, kNull},
      {kManager, LUMO_ID_MANAGER, 1, kManager},
  };
  for (const char* other : kOthers) {
    cases.push_back({kService, other, 0, kUnchanged});
    cases.push_back({kIoC, other, 0, kNull});
    cases.push_back({kManager, other, 0, kNull});
  }
  // The address of this local marks an out pointer nobody wrote to. That separates the two kinds
  // of refusal: the service leaves out as it was, while a companion sets it to null.
  int sentinel = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "component " << c.asked << " asked \"" << c.id << '"');
    void* out = &sentinel;
    EXPECT_EQ(components[c.asked]->QueryInterface(c.id, &out), c.answer);
    void* const want = c.out == kUnchanged ? static_cast<void*>(&sentinel)
                       : c.out == kNull    ? nullptr
                                           : static_cast<void*>(components[c.out]);
    EXPECT_EQ(out, want);
  }
}

TEST_F(ComponentsTest, RoutingTable) {
  {
    SCOPED_TRACE("process-wide service");
    CheckRouting(service_);
  }
  // The companions of any service route to their own service.
  auto* other = new CLUMOServiceImpl();
  {
    SCOPED_TRACE("second service");
    CheckRouting(other);
  }
  // Release ends this service, so it has to come after all routing checks that use its companions.
  EXPECT_EQ(other->Release(), 1);
}

TEST_F(ComponentsTest, CompanionReferenceOperationsAnswerOneAndChangeNothing) {
  const std::vector<IKnown*> before = Components(service_);
  for (IKnown* companion : {before[kIoC], before[kManager]}) {
    // The calls are unbalanced on purpose. Three rounds make three AddRef and six Release calls,
    // so a companion that really counted would not keep answering 1.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(companion->AddRef(), 1);
      EXPECT_EQ(companion->Release(), 1);
      EXPECT_EQ(companion->Release(), 1);
    }
  }
  // Compares pointers element by element, so the service must hand out the very same companions as
  // before.
  EXPECT_EQ(Components(service_), before);
  EXPECT_EQ(lumo::CurrentService(), service_);
  // Both are still usable.
  CountingKnown log;
  EXPECT_EQ(ioc()->SetDependSvr(LUMO_ID_LOG, &log), 1);
  EXPECT_EQ(service_->log_service(), &log);
  // Starts at a value other than the expected 0, so an answer that was never written fails the
  // check.
  int32_t answer = -7;
  EXPECT_EQ(Request(LUMO_FUNC_GET_FUNC_LIST, &answer).size(), 6u);
  EXPECT_EQ(answer, 0);
}

// SetObject answers 1 even for a kind it ignores, so only the stored pointers and the AddRef count
// tell whether it took the object. Kinds match exactly: "Plugin", "pu" and "plugins" store
// nothing.
TEST_F(ComponentsTest, SetObjectStoresPluginAndPubWithOneAddRef) {
  struct Case {
    const char* kind;
    bool stored_as_plugin;
    bool stored_as_pub;
  };
  const Case cases[] = {
      {"plugin", true, false}, {"pub", false, true},   {"Plugin", false, false},
      {"PUB", false, false},   {"Pub", false, false},  {"plugins", false, false},
      {"pu", false, false},    {"", false, false},     {LUMO_ID_LOG, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // Both slots are filled beforehand through the setters, so an ignored kind shows as the
    // earlier pointer still in place rather than as null.
    CountingKnown plugin_before;
    CountingKnown pub_before;
    service_->set_plugin_object(&plugin_before);
    service_->set_pub_object(&pub_before);
    CountingKnown object;
    EXPECT_EQ(ioc()->SetObject(c.kind, &object), 1);
    EXPECT_EQ(service_->plugin_object(), c.stored_as_plugin ? &object : &plugin_before);
    EXPECT_EQ(service_->pub_object(), c.stored_as_pub ? &object : &pub_before);
    const bool stored = c.stored_as_plugin || c.stored_as_pub;
    EXPECT_EQ(object.add_ref_calls(), stored ? 1 : 0);
    for (const CountingKnown* k : {&object, &plugin_before, &pub_before}) {
      EXPECT_EQ(k->release_calls(), 0);
      EXPECT_EQ(k->query_calls(), 0);
    }
    EXPECT_EQ(plugin_before.add_ref_calls() + pub_before.add_ref_calls(), 0);
    // Even the kind LUMO_ID_LOG must not reach the log slot.
    EXPECT_EQ(service_->log_service(), nullptr);

    // A null object is ignored whatever the kind.
    EXPECT_EQ(ioc()->SetObject(c.kind, nullptr), 1);
    // After the null call, "plugin" must still show the object from the first call, and "Plugin"
    // still plugin_before.
    EXPECT_EQ(service_->plugin_object(), c.stored_as_plugin ? &object : &plugin_before);
    EXPECT_EQ(service_->pub_object(), c.stored_as_pub ? &object : &pub_before);
  }
}

// Replacing an object does not release the earlier one, which keeps the AddRef it received when
// stored.
TEST_F(ComponentsTest, LaterSetObjectReplacesWithoutCallingTheEarlierObject) {
  for (const char* kind : {"plugin", "pub"}) {
    SCOPED_TRACE(kind);
    CountingKnown first;
    CountingKnown second;
    EXPECT_EQ(ioc()->SetObject(kind, &first), 1);
    EXPECT_EQ(ioc()->SetObject(kind, &second), 1);
    IKnown* const stored =
        std::string(kind) == "plugin" ? service_->plugin_object() : service_->pub_object();
    EXPECT_EQ(stored, &second);
    EXPECT_EQ(first.add_ref_calls(), 1);
    EXPECT_EQ(second.add_ref_calls(), 1);
    for (const CountingKnown* k : {&first, &second}) {
      EXPECT_EQ(k->release_calls(), 0);
      EXPECT_EQ(k->query_calls(), 0);
    }
  }
}

TEST_F(ComponentsTest, SetDependSvrStoresOnlyTheLogService) {
  struct Case {
    bool on_ioc;
    const char* id;
    int32_t answer;
    bool stored;
  };
  const char* const kOthers[] = {LUMO_ID_SERVICE, LUMO_ID_IOC, LUMO_ID_MANAGER,
                                 "com.kelpora.tavex.Log", "com.kelpora.tavex.lo", ""};
  // The two entry points store alike but answer differently: the injection component answers 1 for
  // every identifier here, the service 0 for the log identifier and -1 for the others.
  std::vector<Case> cases = {{true, LUMO_ID_LOG, 1, true}, {false, LUMO_ID_LOG, 0, true}};
  for (const char* other : kOthers) {
    cases.push_back({true, other, 1, false});
    cases.push_back({false, other, -1, false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.on_ioc ? "injection" : "service") << " \"" << c.id
                                    << '"');
    CountingKnown earlier;
    CountingKnown given;
    // Presetting another log service makes a refused identifier visible, since the slot must then
    // still hold `earlier`.
    service_->set_log_service(&earlier);
    const int32_t answer = c.on_ioc ? ioc()->SetDependSvr(c.id, &given)
                                    : service_->SetDependSvr(c.id, &given);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(service_->log_service(), c.stored ? &given : &earlier);
    // Held without AddRef and never called.
    for (const CountingKnown* k : {&earlier, &given}) {
      EXPECT_EQ(k->add_ref_calls() + k->release_calls() + k->query_calls(), 0);
    }
    EXPECT_EQ(service_->plugin_object(), nullptr);
    EXPECT_EQ(service_->pub_object(), nullptr);
    // A null log service is stored too.
    if (c.stored) {
      // The answer is the same as for a real object, so null clears the slot without being
      // reported as a failure.
      EXPECT_EQ(c.on_ioc ? ioc()->SetDependSvr(c.id, nullptr)
                         : service_->SetDependSvr(c.id, nullptr),
                c.answer);
      EXPECT_EQ(service_->log_service(), nullptr);
    }
  }
}

// The service's end balances nothing: the objects keep their one AddRef and
// the log service its none, and none of them is called.
TEST_F(ComponentsTest, ServiceEndCallsNothingTheHostHandedOver) {
  // The three objects are declared outside the service's lifetime so that their counters can still
  // be read after it ends.
  CountingKnown plugin_object;
  CountingKnown pub_object;
  CountingKnown log;
  auto* other = new CLUMOServiceImpl();
  void* out = nullptr;
  ASSERT_EQ(other->QueryInterface(LUMO_ID_IOC, &out), 1);
  auto* other_ioc = static_cast<IIoC*>(out);
  EXPECT_EQ(other_ioc->SetObject("plugin", &plugin_object), 1);
  EXPECT_EQ(other_ioc->SetObject("pub", &pub_object), 1);
  EXPECT_EQ(other_ioc->SetDependSvr(LUMO_ID_LOG, &log), 1);
  // The counters are checked only after this call, so they cover both the handing over and the
  // service's end.
  EXPECT_EQ(other->Release(), 1);
  for (const CountingKnown* k : {&plugin_object, &pub_object}) {
    EXPECT_EQ(k->add_ref_calls(), 1);
    EXPECT_EQ(k->release_calls() + k->query_calls(), 0);
  }
  EXPECT_EQ(log.add_ref_calls() + log.release_calls() + log.query_calls(), 0);
}

}  // namespace
}  // namespace lumo_test
