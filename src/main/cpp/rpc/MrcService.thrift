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

service MrcService {
  void SendCommand(1: CommandData data),
  PoseImage GetPoseImage(),
  i32 CheckVRAppState()
}
