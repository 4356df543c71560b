// What the CSV reader's and the record loop's tests share: a scratch folder with one input
// file written from a text.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/common/temp_dir.h"

namespace zorva::testing {

class CsvFileTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& text) {
    const std::string path = dir_.File("in.csv");
    WriteFileBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
    return path;
  }
  TempDir dir_;
};

}  // namespace zorva::testing
