// The one camera calibration record and its JSON file.
//
// Threads: the host's main thread changes the fields (setup, calibration
// calls) and runs Init, Load and Save; the render worker reads width and
// height. Each field is read and written whole, with no ordering between
// fields and no lock on them. Save copies the record and returns: the file
// is written on the library's saver thread (ConfigSaver), one save at a
// time, the newest record winning over one still waiting.
// Lifetime: the instance is never destroyed; the file is only ever replaced
// whole by a save, never deleted. A save still waiting at a normal exit is
// written before the process ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "LumoMRCTool.h"
#include "RelaxedAtomic.h"
#include "Singleton.h"

class LumoConfig : public Singleton<LumoConfig> {
 public:
  // A file larger than this is not read at all (it cannot be one of ours).
  static constexpr long kMaxFileBytes = 1 << 20;

  // What a camera can be. Load refuses a member beyond these like one of the
  // wrong type, so that a record it loads keeps GetCameraPose finite:
  // positions and offsets within 10 km (the tracking unit is the metre),
  // quaternion components within +-2 (a quaternion a little off unit length
  // still turns), a field of view below 180 degrees (0 is a record that has
  // none yet, as Init leaves it), a render size of 1 to 16384 pixels a side.
  // Pitch and yaw only need to be finite.
  static constexpr float kMaxDistance = 10000;
  static constexpr float kMaxQuaternionComponent = 2;
  static constexpr float kMaxFov = 180;  // exclusive
  static constexpr int32_t kMaxRenderSide = 16384;

  ~LumoConfig() override {}

  // Why the loader refuses `value` for the float member `key` ("posX" to
  // "yaw"), or "" when it takes it. What is applied and what is saved is
  // held to the same bounds, so that nothing saved is refused at the next
  // start.
  static std::string Refusal(const char* key, float value);
  // The same for a render width or height.
  static std::string RenderSideRefusal(int64_t side);

  // Resets the record (yaw and planeDistance excepted) and loads the file.
  void Init();
  // Reads the file into the record, once the saves asked for before have
  // been written; what does not parse leaves it as it is. Each member is
  // taken on its own: one of the wrong type or beyond the bounds above keeps
  // the record's value and costs none of the others, and the error line
  // names each refused member and why. The first save after such a load
  // (or one of a file that does not parse) keeps the file's bytes as
  // "mrc_config.json.bad" before it replaces the file. Only a regular file
  // is read, and opening it never blocks (a FIFO in its place loads
  // nothing); a UTF-8 byte-order mark before the text is skipped.
  void Load();
  // Copies the whole record (but planeDistance) and has it written to the
  // file, atomically, on the saver thread; the lines "LumoConfig Save %s"
  // and "LumoConfig Save Error! <why>" are logged there, after the write. A
  // record holding a member the loader would refuse is not written: the last
  // good file stays.
  void Save();
  // Returns once every Save asked for before the call has been written (or
  // has failed) and logged. Any thread.
  void WaitForSaves();

  // The one-line file text for the current record (ending with a line feed).
  std::string Serialize() const;

  RelaxedAtomic<float> posX{0}, posY{0}, posZ{0};
  RelaxedAtomic<float> rotX{0}, rotY{0}, rotZ{0}, rotW{0};
  RelaxedAtomic<float> offsetX{0}, offsetY{0}, offsetZ{0};
  RelaxedAtomic<float> fov{0};
  RelaxedAtomic<float> pitch{0};
  RelaxedAtomic<float> yaw{0};
  RelaxedAtomic<int32_t> width{0};
  RelaxedAtomic<int32_t> height{0};
  RelaxedAtomic<float> planeDistance{1.5f};

 private:
  // The number of the last load that refused something of an existing file
  // (0: the last load took all of it), so that the saves keep that file.
  // Load and Save run on the host's main thread.
  std::atomic<uint64_t> refusedLoad_{0};
  uint64_t loads_ = 0;  // loads that refused something, so far (Load only)
};

template <>
struct SingletonDestroyedAtExit<LumoConfig> {
  static constexpr bool value = false;
};
