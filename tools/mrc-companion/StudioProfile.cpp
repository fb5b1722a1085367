/*
 * Turns a profile's JSON text into actions with named values, and those into commands. Parse reads
 * each action with its values and floats, then in a second pass checks what actions set in one
 * another. Check, Start, Command and ToJson read the stored result and leave it unchanged. Command
 * tests no ranges, so numbers from outside go through Check first. Errors travel as strings, where
 * empty means good. Pointers from Find lead into the stored actions and end with the next Parse.
 */
#include "StudioProfile.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>

#include "StudioAssets.h"

namespace studio {

namespace {

// Parse walks this list, so actions_ keeps this order whatever the order in the JSON. A name added
// here must also join the keys Parse allows, and needs a branch in ParseAction, where the last
// else takes every other name for pose.
const char* const kActions[] = {"shift", "lens", "pose"};

// Ties a profile's dotted float name to its enum value. ParseAction looks it up by name,
// WireFloatName by enum value.
struct WireName {
  const char* name;
  WireFloat wire;
};
const WireName kWireFloats[] = {{"offset.x", WireFloat::kOffsetX},
                                {"offset.y", WireFloat::kOffsetY},
                                {"camera.fov", WireFloat::kFov},
                                {"camera.pitch", WireFloat::kPitch}};

// Must match the names ReportedValue knows: one added only here would parse but never yield a
// reading.
const char* const kReported[] = {"shift.x", "shift.y", "fov", "pitch", "yaw", "offset.x", "offset.y", "offset.z"};

// Nine significant digits tell any two floats apart, while short numbers stay short: 0.1 prints as
// "0.1". The longest result fits well within 32 characters.
std::string Number(double v) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.9g", v);
  return text;
}

// Every key of `object` must be one of `allowed`.
std::string OnlyKeys(const Json::Value& object, const std::set<std::string>& allowed, const std::string& where) {
  // Callers make sure of an object first, as JsonCpp refuses to list the members of a string,
  // number or array.
  for (const std::string& key : object.getMemberNames()) {
    if (allowed.count(key) == 0) return where + ": unknown key \"" + key + "\"";
  }
  return "";
}

// Fills `out` while checking, so it is complete only when the result is empty. The float that
// carries the value is still open here; ParseAction sets it afterwards.
std::string ParseValue(const std::string& action, const std::string& name, const Json::Value& v, ProfileValue* out) {
  const std::string where = action + " value " + name;
  if (!v.isObject()) return where + ": not an object";
  std::string error = OnlyKeys(v, {"start", "min", "max", "step", "unit", "positive", "reported"}, where);
  if (!error.empty()) return error;
  for (const char* key : {"start", "min", "max", "step"}) {
    // A missing key reads as null, becomes NAN and fails the next test, so absent, non-numeric and
    // oversized values share one message. 1e39 is finite as a double but is refused for exceeding
    // FLT_MAX, about 3.4e38.
    const double n = v[key].isNumeric() ? v[key].asDouble() : NAN;
    if (!std::isfinite(n) || std::fabs(n) > FLT_MAX) {
      return where + ": \"" + key + "\" needs a finite number within the float range";
    }
  }
  out->name = name;
  out->start = v["start"].asDouble();
  out->min = v["min"].asDouble();
  out->max = v["max"].asDouble();
  out->step = v["step"].asDouble();
  out->unit = v.get("unit", "").asString();
  out->positive = v.get("positive", "").asString();
  out->reported = v.get("reported", "").asString();
  if (!out->reported.empty() &&
      std::find(std::begin(kReported), std::end(kReported), out->reported) == std::end(kReported)) {
    return where +
           ": \"reported\" names no field of the headset's calibration (shift.x, shift.y, fov, pitch, yaw, "
           "offset.x, offset.y, offset.z)";
  }
  // Comes before the step test, which relies on a range wider than zero. With min -1 and max 1, a
  // step of 2 still fits and 2.5 is refused.
  if (!(out->min < out->max)) return where + ": \"min\" must be below \"max\"";
  if (!(out->step > 0) || out->step > out->max - out->min)
    return where + ": \"step\" must be above 0 and fit the range";
  if (out->start < out->min || out->start > out->max) return where + ": \"start\" lies outside min to max";
  // Stricter than min to max, whose ends are allowed values: with 0 or 180 as an end, a number
  // could pass the range and still fail CheckNumber.
  if (name == "fov" && (out->min <= 0 || out->max >= 180)) return where + ": a field of view lies within (0, 180)";
  return "";
}

std::string ParseAction(const std::string& name, const Json::Value& a, ProfileAction* out) {
  if (!a.isObject()) return name + ": not an object";
  std::string error = OnlyKeys(a, {"code", "label", "floats", "values", "sets"}, name);
  if (!error.empty()) return error;
  // isInt goes by value: 7 and 7.0 pass, 7.5 and 3000000000 do not, so asInt below cannot fail.
  if (!a["code"].isInt()) return name + ": \"code\" needs a whole number (a 32-bit command code)";
  out->name = name;
  out->code = a["code"].asInt();
  out->label = a.get("label", name).asString();
  const Json::Value& values = a["values"];
  const Json::Value& floats = a["floats"];
  // Both are required even when empty: an action without values still writes {} for each.
  if (!values.isObject() || !floats.isObject()) return name + ": needs \"floats\" and \"values\" objects";
  for (const std::string& value : values.getMemberNames()) {
    ProfileValue def;
    error = ParseValue(name, value, values[value], &def);
    if (!error.empty()) return error;
    out->values.push_back(def);
  }
  // Each value rides on exactly one of the command's floats.
  std::set<std::string> carried;
  for (const std::string& wire : floats.getMemberNames()) {
    const WireName* known = nullptr;
    for (const WireName& w : kWireFloats) {
      if (wire == w.name) known = &w;
    }
    if (known == nullptr)
      return name + ": \"" + wire + "\" is not a float of a command (offset.x, offset.y, camera.fov, camera.pitch)";
    if (!floats[wire].isString()) return name + ": \"" + wire + "\" needs the name of a value";
    const std::string value = floats[wire].asString();
    // Pointing into the vector holds because all values were added above; a push_back from here on
    // could move them.
    ProfileValue* def = nullptr;
    for (ProfileValue& s : out->values) {
      if (s.name == value) def = &s;
    }
    if (def == nullptr) return name + ": \"" + wire + "\" carries \"" + value + "\", which is not one of its values";
    if (!carried.insert(value).second) return name + ": \"" + value + "\" is carried by two floats";
    def->carriedBy = known->wire;
  }
  // `carried` holds only names found among the values, each once, so equal sizes mean none is left
  // out. With values x and y but only offset.x naming x, it is 1 against 2 and refused. After
  // this, carriedBy is set on every value.
  if (carried.size() != out->values.size()) return name + ": every value needs a float that carries it";

  if (name == "shift") {
    const ProfileValue* x = out->Find("x");
    const ProfileValue* y = out->Find("y");
    if (x == nullptr || y == nullptr || out->values.size() != 2) return "shift: needs the values x and y";
    if (x->positive != "right" && x->positive != "left") return "shift value x: \"positive\" is right or left";
    if (y->positive != "up" && y->positive != "down") return "shift value y: \"positive\" is up or down";
  } else if (name == "lens") {
    if (out->values.empty()) return "lens: needs at least one value";
  } else if (!out->values.empty()) {
    return "pose: carries no values";
  }
  // The empty object as default makes "sets" optional; a null would fail the next test.
  const Json::Value& sets = a.get("sets", Json::Value(Json::objectValue));
  if (!sets.isObject()) return name + ": \"sets\" needs an object";
  for (const std::string& other : sets.getMemberNames()) {
    if (!sets[other].isObject()) return name + ": \"sets\" of " + other + " needs an object";
    for (const std::string& value : sets[other].getMemberNames()) {
      // isDouble also accepts whole numbers, so 5 passes like 5.0. Names and ranges wait for
      // CheckSets, since the other action may not have been parsed yet.
      if (!sets[other][value].isDouble()) return name + ": \"sets\" " + other + " " + value + " needs a number";
      out->sets[other][value] = sets[other][value].asDouble();
    }
  }
  return "";
}

// What an action sets must be values of the other actions, within their ranges.
std::string CheckSets(const ProfileAction& action, const std::vector<ProfileAction>& all) {
  for (const auto& [other, values] : action.sets) {
    const ProfileAction* target = nullptr;
    for (const ProfileAction& a : all) {
      // An action naming itself finds no target, so it is refused just like an unknown name.
      if (a.name == other && a.name != action.name) target = &a;
    }
    if (target == nullptr) return action.name + ": \"sets\" names " + other + ", which is no other action here";
    for (const auto& [value, v] : values) {
      const ProfileValue* def = target->Find(value);
      if (def == nullptr) return action.name + ": \"sets\" names " + other + " " + value + ", which it does not have";
      if (v < def->min || v > def->max) return action.name + ": \"sets\" " + other + " " + value + " outside its range";
    }
  }
  return "";
}

}  // namespace

const char* WireFloatName(WireFloat f) {
  for (const WireName& w : kWireFloats) {
    if (w.wire == f) return w.name;
  }
  return "?";
}

// Returns false and leaves `out` alone when there is no reading, so the caller can keep another
// value.
bool ReportedValue(const message::Calibration& c, const std::string& field, double* out) {
  const std::pair<const char*, double> fields[] = {{"fov", c.fov},           {"pitch", c.pitch},
                                                   {"yaw", c.yaw},           {"offset.x", c.offset.x},
                                                   {"offset.y", c.offset.y}, {"offset.z", c.offset.z}};
  for (const auto& [name, value] : fields) {
    if (field == name) {
      *out = value;
      return true;
    }
  }
  if (field == "shift.x" || field == "shift.y") {
    // The shift is optional in the message. Without this test, an absent one would pass for a
    // measured value.
    if (!c.__isset.shift) return false;
    *out = field == "shift.x" ? c.shift.x : c.shift.y;
    return true;
  }
  return false;
}

std::string CheckNumber(const std::string& name, double value) {
  // Must come first: NAN compares false with everything and would slip through the FLT_MAX test.
  if (!std::isfinite(value)) return name + " is not a finite number";
  if (std::fabs(value) > FLT_MAX) return name + " " + Number(value) + " lies outside the float range";
  if (name == "fov" && !(value > 0 && value < 180)) {
    return "fov " + Number(value) + " is not above 0 and below 180 degrees";
  }
  return "";
}

const ProfileValue* ProfileAction::Find(const std::string& value) const {
  for (const ProfileValue& v : values) {
    if (v.name == value) return &v;
  }
  return nullptr;
}

const char* StudioProfile::DefaultText() {
  const Asset* asset = FindAsset("/headset-sim.profile.json");
  // The cast to a C string relies on the 0 byte that follows the asset's data.
  return asset != nullptr ? reinterpret_cast<const char*>(asset->data) : "";
}

bool StudioProfile::Parse(const std::string& text, std::string* error) {
  Json::CharReaderBuilder builder;
  // Strict mode also rejects repeated keys and text after the root value, so a second "lens"
  // cannot silently replace the first.
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder["allowComments"] = false;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string parseErrors;
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &parseErrors)) {
    *error = "not JSON: " + parseErrors;
    while (!error->empty() && (error->back() == '\n' || error->back() == ' ')) error->pop_back();
    return false;
  }
  if (!root.isObject()) {
    *error = "not a JSON object";
    return false;
  }
  *error = OnlyKeys(root, {"name", "actions"}, "profile");
  if (!error->empty()) return false;
  const Json::Value& actions = root["actions"];
  if (!actions.isObject() || actions.empty()) {
    *error = "needs \"actions\": shift, lens or pose";
    return false;
  }
  *error = OnlyKeys(actions, {"shift", "lens", "pose"}, "actions");
  if (!error->empty()) return false;
  name_ = root.get("name", "unnamed profile").asString();
  // Errors up to here leave an earlier profile's actions in place; later ones leave the list
  // incomplete, so use the object only after true.
  actions_.clear();
  for (const char* name : kActions) {
    if (!actions.isMember(name)) continue;
    ProfileAction def;
    *error = ParseAction(name, actions[name], &def);
    if (!error->empty()) return false;
    actions_.push_back(def);
  }
  // Needs its own pass: shift may set values of lens, which is parsed after it.
  for (const ProfileAction& a : actions_) {
    *error = CheckSets(a, actions_);
    if (!error->empty()) return false;
  }
  return true;
}

const ProfileAction* StudioProfile::Find(const std::string& action) const {
  for (const ProfileAction& a : actions_) {
    if (a.name == action) return &a;
  }
  return nullptr;
}

std::string StudioProfile::Check(const ProfileAction& action, const Json::Value& values, Values* out) const {
  if (!values.isObject()) return action.name + ": the values must be a JSON object";
  for (const std::string& key : values.getMemberNames()) {
    if (action.Find(key) == nullptr) return action.name + " has no value \"" + key + "\"";
  }
  Values checked;
  for (const ProfileValue& def : action.values) {
    const Json::Value& v = values[def.name];
    if (!v.isDouble()) return action.name + " needs a number for " + def.name;
    const double number = v.asDouble();
    std::string error = CheckNumber(def.name, number);
    if (!error.empty()) return error;
    if (number < def.min || number > def.max) {
      return def.name + " " + Number(number) + " lies outside its range " + Number(def.min) + " to " + Number(def.max);
    }
    checked[def.name] = number;
  }
  *out = std::move(checked);
  return "";
}

message::CommandData StudioProfile::Command(const ProfileAction& action, const Values& values) const {
  message::CommandData data;
  data.id = action.code;
  for (const ProfileValue& def : action.values) {
    const auto found = values.find(def.name);
    // A value absent from the map is sent as 0, even where 0 lies outside its range, so pass a
    // full set from Check or Start.
    const double v = found == values.end() ? 0 : found->second;
    // No two values write the same field, since a float name occurs once in the profile and
    // carries one value. Fields that no value uses keep the message's defaults.
    switch (def.carriedBy) {
      case WireFloat::kOffsetX:
        data.offset.x = v;
        break;
      case WireFloat::kOffsetY:
        data.offset.y = v;
        break;
      case WireFloat::kFov:
        data.camera.fov = v;
        break;
      case WireFloat::kPitch:
        data.camera.pitch = v;
        break;
    }
  }
  return data;
}

// ParseValue has already held each start to its range, so the result would pass Check.
Values StudioProfile::Start(const ProfileAction& action) const {
  Values start;
  for (const ProfileValue& def : action.values) start[def.name] = def.start;
  return start;
}

Json::Value StudioProfile::ToJson() const {
  Json::Value root;
  root["name"] = name_;
  root["actions"] = Json::Value(Json::objectValue);
  for (const ProfileAction& a : actions_) {
    Json::Value& j = root["actions"][a.name];
    j["code"] = a.code;
    j["label"] = a.label;
    // Set explicitly so that an action without values yields {} rather than null; "sets" below
    // does the same.
    j["values"] = Json::Value(Json::objectValue);
    for (const ProfileValue& v : a.values) {
      Json::Value& value = j["values"][v.name];
      // Turns the profile's layout around: there a float names its value, here each value names
      // its float.
      value["float"] = WireFloatName(v.carriedBy);
      value["start"] = v.start;
      value["min"] = v.min;
      value["max"] = v.max;
      value["step"] = v.step;
      value["unit"] = v.unit;
      if (!v.positive.empty()) value["positive"] = v.positive;
      if (!v.reported.empty()) value["reported"] = v.reported;
    }
    j["sets"] = Json::Value(Json::objectValue);
    for (const auto& [other, values] : a.sets) {
      for (const auto& [value, v] : values) j["sets"][other][value] = v;
    }
  }
  return root;
}

}  // namespace studio
