// A fresh process-wide service for each test, released at its end together
// with every table the test created, and helpers that spell out expected
// packer transcripts.
#ifndef LUMO_TESTS_MANAGER_SERVICE_FIXTURE_H_
#define LUMO_TESTS_MANAGER_SERVICE_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "iioc.h"
#include "ilumo_table.h"
#include "imanager.h"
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

// The six column declarations that open every table listing.
std::vector<std::string> TableListColumns();
// One listed row; "init_size" is always 100.
std::vector<std::string> TableRow(const std::string& name, int32_t nodes, char key_type,
                                  int32_t count, int32_t capacity);
// TableListColumns() followed by `rows`, in order.
std::vector<std::string> TableListing(const std::vector<std::vector<std::string>>& rows);

}  // namespace lumo_test

#endif  // LUMO_TESTS_MANAGER_SERVICE_FIXTURE_H_
