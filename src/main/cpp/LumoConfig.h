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

#include <cstdint>
#include <string>

#include "LumoMRCTool.h"
#include "RelaxedAtomic.h"
#include "Singleton.h"

class LumoConfig : public Singleton<LumoConfig> {
 public:
  // A file larger than this is not read at all (it cannot be one of ours).
  static constexpr long kMaxFileBytes = 1 << 20;

  ~LumoConfig() override {}

  // Resets the record (yaw and planeDistance excepted) and loads the file.
  void Init();
  // Reads the file into the record, once the saves asked for before have
  // been written; what does not parse leaves it as it is. A float beyond the finite range, or a render size below one
  // pixel, is refused like a member of the wrong type.
  void Load();
  // Copies the whole record (but planeDistance) and has it written to the
  // file, atomically, on the saver thread; the lines "LumoConfig Save %s"
  // and "LumoConfig Save Error!" are logged there, after the write. A record
  // holding a non-finite float is not written: the last good file stays.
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
};

template <>
struct SingletonDestroyedAtExit<LumoConfig> {
  static constexpr bool value = false;
};
