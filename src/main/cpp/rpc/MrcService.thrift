// Remote calibration contract between the headset and a companion device.
// Binary protocol, unframed transport.

namespace cpp message
namespace py mrcservice

struct iVec2 {
  1: double x,
  2: double y
}

struct iVec3 {
  1: double x,
  2: double y,
  3: double z
}

struct iVec4 {
  1: double x,
  2: double y,
  3: double z,
  4: double w
}

struct CameraInfo {
  1: double fov,
  2: double pitch
}

struct CommandData {
  1: i32 id,
  2: iVec2 offset,
  3: CameraInfo camera
}

struct PoseImage {
  1: binary buffer,
  2: i32 length,
  3: i32 w,
  4: i32 h
}

// The camera calibration the headset holds now.
struct Calibration {
  1: iVec3 position,   // the calibrated pose, in the tracking library's global frame
  2: iVec4 rotation,   // its orientation, a quaternion x, y, z, w
  3: iVec3 offset,
  4: double fov,       // degrees, as are pitch and yaw
  5: double pitch,
  6: double yaw,
  7: i32 width,        // render size, pixels
  8: i32 height,
  // The picture shift (x picture widths, y picture heights) that gives
  // today's offset.y and yaw at the current fov and locator texture size:
  // sent as a shift it changes nothing. Unset while there is none (no
  // texture size yet, or a yaw beyond a quarter turn).
  9: optional iVec2 shift,
  // Commands taken from companions (SendCommand, SendMove) that have not run
  // yet, counted before the values above were read: while any wait, those
  // values may be about to change. Unset from headsets that do not count.
  10: optional i32 commandsWaiting
}

// Methods are only ever added at the end: a companion that knows fewer
// still talks to a headset that knows more, and an older headset answers
// a method it lacks with an unknown-method exception.
service MrcService {
  void SendCommand(1: CommandData data),
  PoseImage GetPoseImage(),
  i32 CheckVRAppState(),
  Calibration GetCalibration(),
  // A move rather than a value: when the command runs on the headset, its
  // offset is added to the shift the headset holds then (Calibration's
  // shift) and its camera values to the field of view and pitch, and the
  // command reaches the application with those sums. Moves sent by several
  // companions at once therefore all count, where SendCommand's values
  // would replace one another. False when the headset holds no shift to
  // move from (no texture size yet, or a yaw beyond a quarter turn): nothing
  // is sent then, and an absolute SendCommand is the way left.
  bool SendMove(1: CommandData move)
}
