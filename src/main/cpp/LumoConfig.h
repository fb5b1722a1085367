// The one camera calibration record and its JSON file.
//
// Threads: the host's main thread changes the fields (setup, calibration
// calls) and runs Init, Load and Save; the render worker reads width and
// height. Each field is read and written whole, with no ordering between
// fields and no lock on them; Save serialises itself against other Saves.
// Lifetime: the instance is never destroyed; the file is only ever replaced
// whole by Save, never deleted.
#pragma once

#include <cstdint>
#include <string>

#include "RelaxedAtomic.h"
#include "Singleton.h"

extern "C" {
extern const char* CONFIG_PATH;
extern const char* CONFIG_FOLDER_PATH;
}

class LumoConfig : public Singleton<LumoConfig> {
 public:
  // A file larger than this is not read at all (it cannot be one of ours).
  static constexpr long kMaxFileBytes = 1 << 20;

  ~LumoConfig() override {}

  // Resets the record (yaw and planeDistance excepted) and loads the file.
  void Init();
  // Reads the file into the record; what does not parse leaves it as it is.
  void Load();
  // Writes the whole record (but planeDistance) to the file, atomically. A
  // record holding a non-finite float is not written: the last good file stays.
  void Save();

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
