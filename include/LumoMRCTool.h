/* libLumoMRCTool's C interface: every function and global the library
 * exports, each with the thread that calls it and its units.
 *
 * Threads: "main" is the host engine's main (script) thread, "render" its
 * render thread (with its OpenGL ES context current), "Java" a Java thread
 * that the VM or the host's Java classes call on, "any" any thread. Values:
 * positions in the tracking system's length unit, angles in degrees, sizes in
 * pixels, quaternions as x, y, z, w. No call reports an error to the caller: a
 * failure is written to the Android log (tag "MRCTool") and the call returns
 * normally.
 */
#ifndef LUMO_MRC_TOOL_H
#define LUMO_MRC_TOOL_H

#include <jni.h>
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- types ------------------------------------------------------------------ */

/* What GetRenderEventFunc returns, called by the engine on its render thread
 * with an event id (GL.IssuePluginEvent). */
typedef void (*UnityRenderingEvent)(int eventId);
/* A remote calibration command: the companion's code and four floats, called
 * on the thread that calls OnLocatorUpdate. */
typedef void (*MrcCommandCallback)(int32_t id, float offsetX, float offsetY, float fov, float pitch);
/* The host's capture information changed: seven floats as the Java side sent
 * them, called on that Java thread. */
typedef void (*MRCInfoChangedCallback)(float, float, float, float, float, float, float);
/* The user recentred: called on the main thread (polling) or on the tracking
 * library's own thread (its boundary listener). */
typedef void (*RecenterCallback)(void);

/* ---- globals ---------------------------------------------------------------- */

/* "/storage/emulated/0/LumoConfig/mrc_config.json": the camera configuration. */
extern const char* CONFIG_PATH;
/* "/storage/emulated/0/LumoConfig": the folder that holds it. */
extern const char* CONFIG_FOLDER_PATH;

/* ---- entry and setup -------------------------------------------------------- */

/* Java: called by the VM when it loads the library; keeps the VM. */
jint JNI_OnLoad(JavaVM* vm, void* reserved);
/* main: once at start, with the engine's activity (a JNI reference). */
void SetupMRCTool(jobject activity);
/* main: true pauses capture (recording off), false resumes it. */
void OnMRCPause(bool paused);
/* main: starts the host's capture service, portrait flag from the render size. */
void StartMrcService(void);
/* main: the IPv4 address of wlan0 ("" when none); the text belongs to the
 * library and stays valid until the thread's next call. */
const char* GetLocalIp(void);
/* any: writes the 4 bytes R, G, B, A of the compositor's fill colour to out. */
void GetFrontCullColor(uint8_t* out);
/* main: true when the host allows capture now. */
bool CheckCanMRC(void);

/* ---- recenter monitoring and capture-info relay ----------------------------- */

/* main: registers (or with null removes) the capture-info callback. */
void SetMRCInfoChangedCallBack(MRCInfoChangedCallback callback);
/* main: registers (or with null removes) the recenter callback. */
void SetOnRecenterCallBack(RecenterCallback callback);
/* main: every frame, with the frame's duration in seconds (recenter polling). */
void OnMRCUpdate(float deltaSeconds);
/* Java: the host's MRCManager.onMRCInfoChanged native. */
void Java_com_lumo_mrctool_MRCManager_onMRCInfoChanged(JNIEnv* env, jobject receiver, jfloat v0, jfloat v1, jfloat v2,
                                                       jfloat v3, jfloat v4, jfloat v5, jfloat v6);

/* ---- main-thread queue ------------------------------------------------------ */

/* main: every frame; runs at most one queued task (remote commands) and never
 * waits. */
void OnLocatorUpdate(void);

/* ---- camera calibration and pose -------------------------------------------- */

/* main: the capture camera's vertical field of view, degrees. */
float GetCameraFov(void);
/* main: writes the render size, width then height in pixels, to out[2]. */
void GetRenderSize(float* out);
/* main: every frame; the calibrated camera pose in the application's frame:
 * position[3] (x, y, z) and orientation[4] (x, y, z, w). platform 1 applies
 * heading, yaw, pitch and offset; 0 returns the converted pose as it is. */
void GetCameraPose(float* position, float* orientation, int32_t platform);
/* main: records the tracked pose as the camera's; clears offset, pitch, yaw;
 * saves the configuration. */
void SetCameraPose(void);
/* main: sets field of view and pitch, degrees, and saves the configuration.
 * A field of view outside (0, 180) or a pitch that is not finite is refused
 * with an error line; the old values stay. */
void UpdateCameraInfo(float fov, float pitch);
/* main: the screen size in pixels; the locator texture is half of it. */
void UpdateScreenSize(int32_t width, int32_t height);
/* main: shifts the picture by horizontal widths and vertical heights (turned
 * into yaw and offset) and saves the configuration (written on a thread of
 * the library). */
void UpdatePosOffset(float horizontal, float vertical);
/* main: writes the locator texture size, width then height in pixels, to out[2]. */
void GetTextureSize(float* out);

/* ---- compositor ------------------------------------------------------------- */

/* any: the render-event function, called on the engine's render thread with
 * its context current. Event 0 lends the engine's current context to the
 * compositor. Event 1 means "this frame's cameras are complete": issued once
 * both camera textures of a frame are drawn (best at the start of the next
 * frame, before its cameras, where the copy finds their drawing done), it
 * copies them into textures of the library's own, and the compositor
 * presents each such copy once, with the time of its event as presentation
 * time; the engine's GL state is left as found. An engine that never issues
 * event 1 has its live textures sampled at each 40 ms deadline. Event 2 takes
 * the locator snapshot (as TakeScreenShot does, without making the
 * compositor). Other ids are logged and ignored. */
UnityRenderingEvent GetRenderEventFunc(void);
/* main: the back and front camera textures (OpenGL ES names; front 0 shows the
 * fill colour) and the colour-space selector. */
void SetCameraTexture(int backTexture, int frontTexture, int colorSpace);
/* Java: the host's MRCPresentation natives for its presentation surface. */
void Java_com_lumo_mrctool_MRCPresentation_OnMRCSurfaceChanged(JNIEnv* env, jobject receiver, jobject surface,
                                                               jint format, jint width, jint height);
void Java_com_lumo_mrctool_MRCPresentation_OnMRCSurfaceDestroyed(JNIEnv* env, jobject receiver);

/* ---- remote calibration service --------------------------------------------- */

/* main: the locator camera's texture, an OpenGL ES name in a pointer-sized handle. */
void SetLocatorCamera(void* handle);
/* main: registers (or with null removes) the command callback. */
void SetMrcCommandCallBack(MrcCommandCallback callback);
/* main: the page the application shows, served to companions. */
void SetAppPageState(int32_t state);
/* main: starts the service on port 9292 or the one in "persist.sys.mrc.port". */
void StartService(void);
/* main: fetches one snapshot from host:port into the test client's file. */
void StartTestClient(const char* host, int port);
/* render: reads the locator texture back (needs the caller's current context;
 * its GL state is left as found) and leaves encoding, storing and the debug
 * file to a thread of the library. Render event 2 does the same. */
void TakeScreenShot(void);

#ifdef __cplusplus
}
#endif

#endif /* LUMO_MRC_TOOL_H */
