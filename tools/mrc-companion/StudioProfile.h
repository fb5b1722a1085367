// What the studio's controls mean to one headset application: for each of
// the page's actions (shift, lens, pose) the command code, which of the
// command's four floats carries which value, and each value's start, range
// and step. Read from a JSON file; the headset simulator's is built in.
//
// Threads: parsed once on the main thread, then only read (from any thread).
#pragma once

#include <json/json.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "MrcService.h"

namespace studio {

// The floats of a command, by the names the profile uses for them.
enum class WireFloat { kOffsetX, kOffsetY, kFov, kPitch };

struct ProfileValue {
  std::string name;
  WireFloat carriedBy = WireFloat::kOffsetX;
  double start = 0, min = 0, max = 0, step = 0;
  std::string unit;
  std::string positive;  // shift only: where a positive value moves the picture
  // The field of the headset's reported calibration that holds this value
  // ("shift.x", "fov", ...; see ReportedValue), or "" when none does.
  std::string reported;
};

using Values = std::map<std::string, double>;

struct ProfileAction {
  std::string name;  // shift, lens or pose
  int32_t code = 0;
  std::string label;
  std::vector<ProfileValue> values;
  // Values of other actions that this command sets on the headset as well
  // (the simulator's pose command zeroes the shift and the pitch).
  std::map<std::string, Values> sets;
  const ProfileValue* Find(const std::string& value) const;
};

class StudioProfile {
 public:
  // The headset simulator's profile, built into the program.
  static const char* DefaultText();
  // Reads a profile; false with `error` set when it is not one.
  bool Parse(const std::string& text, std::string* error);

  const std::string& name() const { return name_; }
  const ProfileAction* Find(const std::string& action) const;
  // The values of `action` from a request's JSON object: every value of the
  // action, each a number that is finite, within the float range and within
  // its range (a field of view also within (0, 180)); nothing else. Returns
  // "" and fills `out`, or says what is wrong.
  std::string Check(const ProfileAction& action, const Json::Value& values, Values* out) const;
  // The command that carries `values` (already checked); floats that carry
  // nothing are 0.
  message::CommandData Command(const ProfileAction& action, const Values& values) const;
  Values Start(const ProfileAction& action) const;
  // What the page needs to know, as JSON.
  Json::Value ToJson() const;

 private:
  std::string name_;
  std::vector<ProfileAction> actions_;
};

const char* WireFloatName(WireFloat f);

// The value of the calibration field `field` ("shift.x", "shift.y", "fov",
// "pitch", "yaw", "offset.x", "offset.y", "offset.z"); false when the
// calibration does not hold it (no shift) or there is no such field.
bool ReportedValue(const message::Calibration& calibration, const std::string& field, double* out);

// The checks every value gets, whatever its range: finite, within the float
// range, and a field of view above 0 and below 180 degrees. "" when good.
std::string CheckNumber(const std::string& name, double value);

}  // namespace studio
