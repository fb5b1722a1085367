// Camera pose conversion: the calibrated pose turned into the pose at which the
// engine places its capture camera, and a picture shift turned into offset and
// yaw. The arithmetic is single precision in a fixed order of operations, so a
// device computes the same bits as this host. The camera exports beside it
// (GetCameraPose, SetCameraPose, UpdateCameraInfo, ...) run on the engine's
// main thread and read and write the LumoConfig record.
#pragma once

#include <cstdint>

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
// Its inverse: the shift that OffsetForShift turns into `offsetY` and `yaw`
// at this fov, plane and texture size. False when no shift gives them: no
// texture size yet, a yaw beyond a quarter turn (atan's range), a picture
// of no size or a result that is not finite.
bool ShiftForOffset(float fov, float planeDistance, int32_t textureWidth, int32_t textureHeight, float offsetY,
                    float yaw, double* horizontal, double* vertical);
