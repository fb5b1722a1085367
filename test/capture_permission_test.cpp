// CheckCanMRC: capture is allowed when "sys.lumo.presentation.on", read as an
// integer the way atoi reads it, is 0, 4 or 16.

#include <gtest/gtest.h>

#include <string>

#include "HostDevice.h"
#include "LogCapture.h"
#include "LumoMRCTool.h"
#include "TempDir.h"

namespace {

TEST(CapturePermission, PropertyTable) {
  logcapture::Install();
  TempDir storage;
  HostDevice_SetStorageRoot(storage.path().c_str());
  struct Row {
    const char* value;  // null: not set
    int asInteger;
    bool allowed;
  };
  // The integer is what counts, not the text: "4x" stops at the x and gives 4, "abc" has no digits
  // and gives 0, so both are allowed. "160" shows that beginning with 16 is not enough.
  const Row rows[] = {
      {nullptr, 0, true}, {"0", 0, true},     {"4", 4, true},      {"16", 16, true}, {"4x", 4, true},
      {"abc", 0, true},   {" +16", 16, true}, {"1", 1, false},     {"2", 2, false},  {"5", 5, false},
      {"17", 17, false},  {"-4", -4, false},  {"160", 160, false}, {"-0", 0, true},
  };
  for (const Row& row : rows) {
    // Null is handled apart because a std::string cannot be built from it.
    SCOPED_TRACE(row.value ? std::string("\"") + row.value + "\"" : std::string("unset"));
    HostDevice_SetProperty("sys.lumo.presentation.on", row.value);
    logcapture::Clear();
    EXPECT_EQ(CheckCanMRC(), row.allowed);
    // The logged integer checks the parsing itself, which the verdict alone cannot: 0, 4 and 16
    // all give true.
    EXPECT_EQ(logcapture::Count("CheckCanMRC:" + std::to_string(row.asInteger), 4), 1) << logcapture::Dump();
  }
}

}  // namespace
