// Camera pose conversion: the calibrated pose turned into the pose at which the
// engine places its capture camera, and a picture shift turned into offset and
// yaw. The arithmetic is single precision in a fixed order of operations, so a
// device computes the same bits as this host. The camera exports beside it
// (GetCameraPose, SetCameraPose, UpdateCameraInfo, ...) run on the engine's
// main thread and read and write the LumoConfig record.
#pragma once

#include <cstdint>

// Platform 1: the converted pose p, q reduced to its heading, turned half
// round, then by yaw and pitch (degrees), shifted forward and by the offset
// in the final orientation's axes. Quaternions are x, y, z, w.
void CalibratedPose(const float p[3], const float q[4], float yawDegrees, float pitchDegrees, const float offset[3],
                    float outP[3], float outQ[4]);

// A shift of the picture by `horizontal` widths and `vertical` heights, on the
// reference plane at planeDistance, for a camera of vertical field of view
// `fov` (degrees) and a texture of the given size.
struct PictureShift {
  float pictureWidth = 0;   // of the picture on the plane
  float pictureHeight = 0;  // of the picture on the plane
  float offsetY = 0;
  float yaw = 0;  // degrees
};
// False when the result is not finite (nothing should be stored then).
bool OffsetForShift(float fov, float planeDistance, int32_t textureWidth, int32_t textureHeight, float horizontal,
                    float vertical, PictureShift* out);
