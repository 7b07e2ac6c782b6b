// A fresh process-wide service for each test, released at its end together
// with every table the test created, and the reference model's expected
// listing transcripts.
#ifndef LUMO_TESTS_MANAGER_SERVICE_FIXTURE_H_
#define LUMO_TESTS_MANAGER_SERVICE_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "iioc.h"
#include "ilumo_table.h"
#include "imanager.h"
#include "fuzz/store_model.h"
#include "service/lumo_service.h"

namespace lumo_test {

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A table freed at the end of the test unless Destroyed() first.
  ILUMOTable* CreateTable(const char* name, int32_t nodes = 7, char key_type = 'I',
                          int32_t extra = 0);
  // Records that the test destroyed `table` itself.
  void Destroyed(ILUMOTable* table);

  IIoC* ioc();
  IManager* mgr();

  // Runs a management request with `function_id`; answers the packer's whole
  // transcript and stores the request's answer in *answer.
  std::vector<std::string> Request(int32_t function_id, int32_t* answer);

  CLUMOServiceImpl* service_ = nullptr;
  std::vector<ILUMOTable*> tables_;
};

// Inserts records with the integer keys 0 .. count-1 into an 'I' table.
void InsertIntRecords(ILUMOTable* table, uint32_t count);

// A table listing's expected calls, as the reference model spells them.
using lumo_model::ListingCalls;
using lumo_model::ListingColumnCalls;
using lumo_model::ListingRowCalls;

}  // namespace lumo_test

#endif  // LUMO_TESTS_MANAGER_SERVICE_FIXTURE_H_
