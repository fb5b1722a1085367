// The C interface of libLumoMRCTool (include/LumoMRCTool.h), one declaration
// per export. Depends on System only.
//
// Threads: "main" is the engine's main (script) thread, "render" its render
// thread with the OpenGL ES context current, "Java" a Java thread that the VM
// or the host's Java classes call on, "any" any thread. Units: positions in the
// tracking system's length unit, angles in degrees, sizes in pixels,
// quaternions x, y, z, w. No call reports an error: a failure goes to the
// Android log (tag "MRCTool") and the call returns normally.
//
// Marshalling that the defaults get wrong is written out: a C bool is one byte
// (I1, not the 4-byte default), GetLocalIp's text belongs to the library
// (IntPtr, never a string return, which would make the runtime free it),
// arrays are checked for the length the library writes, texture handles and
// JNI references are IntPtr, and every delegate handed over is kept in a
// static field for as long as the library holds its pointer.
//
// The exported globals CONFIG_PATH and CONFIG_FOLDER_PATH are data, which
// P/Invoke cannot bind; ConfigPath and ConfigFolderPath below carry their
// values (the Mono tests compare them with the library's own).

using System;
using System.Runtime.InteropServices;

namespace Lumo.MRCTool
{
    /// <summary>The library's exports as declared in LumoMRCTool.h.</summary>
    public static class LumoMRCToolNative
    {
        /// <summary>Resolved to libLumoMRCTool.so.</summary>
        public const string Library = "LumoMRCTool";

        /// <summary>The value of the library's CONFIG_PATH (not bound: a data symbol).</summary>
        public const string ConfigPath = "/storage/emulated/0/LumoConfig/mrc_config.json";
        /// <summary>The value of the library's CONFIG_FOLDER_PATH (not bound: a data symbol).</summary>
        public const string ConfigFolderPath = "/storage/emulated/0/LumoConfig";

        /// <summary>JNI_VERSION_1_6, what JNI_OnLoad returns.</summary>
        public const int JniVersion16 = 0x00010006;

        // ---- types ------------------------------------------------------------

        // UnityRenderingEvent, what GetRenderEventFunc returns, has no delegate
        // here on purpose: the engine calls the library's own function on its
        // render thread, and no managed code runs there.

        /// <summary>A remote calibration command: the companion's code and four
        /// floats (offsets in picture widths and heights, fov and pitch in
        /// degrees). Called on the thread that calls OnLocatorUpdate.</summary>
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void MrcCommandCallback(int id, float offsetX, float offsetY, float fov, float pitch);

        /// <summary>The host's capture information changed: seven floats as the
        /// Java side sent them. Called on that Java thread.</summary>
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void MRCInfoChangedCallback(float v0, float v1, float v2, float v3, float v4, float v5,
                                                    float v6);

        /// <summary>The user recentred. Called on the main thread (polling in
        /// OnMRCUpdate) or on the tracking library's own thread (its boundary
        /// listener, tracking library version above 140).</summary>
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void RecenterCallback();

        // The delegates whose pointers the library holds: only written, they
        // keep the collector from freeing the thunks the library calls. A
        // registration replaces the field after the library has the new pointer.
#pragma warning disable 414
        static MrcCommandCallback keptCommandCallback;
        static MRCInfoChangedCallback keptInfoChangedCallback;
        static RecenterCallback keptRecenterCallback;
#pragma warning restore 414

        // ---- entry and setup --------------------------------------------------

        /// <summary>Java: called by the VM when it loads the library (keeps the VM,
        /// finds the host's classes). Declared for completeness: scripts never
        /// call it. Returns JNI_VERSION_1_6.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int JNI_OnLoad(IntPtr javaVM, IntPtr reserved);

        /// <summary>main: once at start, with the engine's activity (a JNI
        /// reference, e.g. AndroidJavaObject.GetRawObject()). Loads the camera
        /// configuration and starts the library's workers.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void SetupMRCTool(IntPtr activity);

        /// <summary>main: true pauses capture (recording off), false resumes it.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void OnMRCPause([MarshalAs(UnmanagedType.I1)] bool paused);

        /// <summary>main: starts the host's capture service; the portrait flag
        /// comes from the configured render size.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void StartMrcService();

        /// <summary>main: the IPv4 address of wlan0 ("" when none) as a pointer to
        /// text that belongs to the library and stays valid until this thread's
        /// next call. Read it with Marshal.PtrToStringAnsi; never free it.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr GetLocalIp();

        [DllImport(Library, EntryPoint = "GetFrontCullColor", CallingConvention = CallingConvention.Cdecl)]
        static extern void GetFrontCullColorNative([Out] byte[] rgba);

        /// <summary>any: writes the compositor's fill colour, 4 bytes R, G, B, A,
        /// to rgba[0..3]; bytes after them are left alone.</summary>
        public static void GetFrontCullColor(byte[] rgba)
        {
            Require(rgba, 4, "rgba");
            GetFrontCullColorNative(rgba);
        }

        /// <summary>main: true when the host allows capture now (the property
        /// "sys.lumo.presentation.on").</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool CheckCanMRC();

        // ---- recenter monitoring and capture-info relay -----------------------

        [DllImport(Library, EntryPoint = "SetMRCInfoChangedCallBack", CallingConvention = CallingConvention.Cdecl)]
        static extern void SetMRCInfoChangedCallBackNative(MRCInfoChangedCallback callback);

        /// <summary>main: registers (or with null removes) the capture-info
        /// callback; the delegate is kept until the next registration. Under
        /// IL2CPP it must wrap a static method marked MonoPInvokeCallback; no
        /// exception may leave it (it would unwind through the library's frames).</summary>
        public static void SetMRCInfoChangedCallBack(MRCInfoChangedCallback callback)
        {
            SetMRCInfoChangedCallBackNative(callback);
            keptInfoChangedCallback = callback;
        }

        [DllImport(Library, EntryPoint = "SetOnRecenterCallBack", CallingConvention = CallingConvention.Cdecl)]
        static extern void SetOnRecenterCallBackNative(RecenterCallback callback);

        /// <summary>main: registers (or with null removes) the recenter callback;
        /// the delegate is kept until the next registration. Under IL2CPP it
        /// must wrap a static method marked MonoPInvokeCallback; no exception may
        /// leave it (it would unwind through the library's frames).</summary>
        public static void SetOnRecenterCallBack(RecenterCallback callback)
        {
            SetOnRecenterCallBackNative(callback);
            keptRecenterCallback = callback;
        }

        /// <summary>main: every frame, with the frame's duration in seconds
        /// (recenter polling, about once a second).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void OnMRCUpdate(float deltaSeconds);

        /// <summary>Java: the host's MRCManager.onMRCInfoChanged native, called by
        /// the VM with its JNI environment and receiver. Declared for
        /// completeness: scripts never call it.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void Java_com_lumo_mrctool_MRCManager_onMRCInfoChanged(IntPtr env, IntPtr receiver,
                                                                                     float v0, float v1, float v2,
                                                                                     float v3, float v4, float v5,
                                                                                     float v6);

        // ---- main-thread queue ------------------------------------------------

        /// <summary>main: every frame; runs at most one queued task (a remote
        /// command, which calls the command callback here) and never waits.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void OnLocatorUpdate();

        // ---- camera calibration and pose --------------------------------------

        /// <summary>main: the capture camera's vertical field of view, degrees.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern float GetCameraFov();

        [DllImport(Library, EntryPoint = "GetRenderSize", CallingConvention = CallingConvention.Cdecl)]
        static extern void GetRenderSizeNative([Out] float[] size);

        /// <summary>main: writes the render size, width then height in pixels, to
        /// size[0..1].</summary>
        public static void GetRenderSize(float[] size)
        {
            Require(size, 2, "size");
            GetRenderSizeNative(size);
        }

        [DllImport(Library, EntryPoint = "GetCameraPose", CallingConvention = CallingConvention.Cdecl)]
        static extern void GetCameraPoseNative([Out] float[] position, [Out] float[] orientation, int platform);

        /// <summary>main: every frame; the calibrated camera pose in the
        /// application's frame: position[0..2] (x, y, z) and orientation[0..3]
        /// (x, y, z, w). Platform 1 applies heading, yaw, pitch and offset; 0
        /// gives the converted pose as it is.</summary>
        public static void GetCameraPose(float[] position, float[] orientation, int platform)
        {
            Require(position, 3, "position");
            Require(orientation, 4, "orientation");
            GetCameraPoseNative(position, orientation, platform);
        }

        /// <summary>main: records the tracked pose as the camera's; clears offset,
        /// pitch and yaw (not saved by itself).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void SetCameraPose();

        /// <summary>main: sets field of view and pitch, degrees (not saved by
        /// itself).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void UpdateCameraInfo(float fov, float pitch);

        /// <summary>main: the screen size in pixels; the locator texture is half
        /// of it.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void UpdateScreenSize(int width, int height);

        /// <summary>main: shifts the picture by horizontal widths and vertical
        /// heights (turned into yaw and offset) and saves the configuration. The
        /// file is written on a thread of the library: it may change after this
        /// returns.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void UpdatePosOffset(float horizontal, float vertical);

        [DllImport(Library, EntryPoint = "GetTextureSize", CallingConvention = CallingConvention.Cdecl)]
        static extern void GetTextureSizeNative([Out] float[] size);

        /// <summary>main: writes the locator texture size, width then height in
        /// pixels, to size[0..1].</summary>
        public static void GetTextureSize(float[] size)
        {
            Require(size, 2, "size");
            GetTextureSizeNative(size);
        }

        // ---- compositor -------------------------------------------------------

        /// <summary>any: the library's render-event function, for
        /// CommandBuffer.IssuePluginEvent and GL.IssuePluginEvent; the engine
        /// calls it on its render thread. Event 0 lends the engine's current
        /// context to the compositor, 1 says this frame's capture cameras are
        /// complete, 2 takes a locator snapshot (LumoMRCTool.RenderEvent...).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr GetRenderEventFunc();

        /// <summary>main: the back and front camera textures (OpenGL ES names;
        /// front 0 shows the fill colour) and the colour-space selector (1 asks
        /// for an sRGB surface).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void SetCameraTexture(int backTexture, int frontTexture, int colorSpace);

        /// <summary>Java: the host's MRCPresentation.OnMRCSurfaceChanged native,
        /// called by the VM. Declared for completeness: scripts never call it.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void Java_com_lumo_mrctool_MRCPresentation_OnMRCSurfaceChanged(IntPtr env,
                                                                                           IntPtr receiver,
                                                                                           IntPtr surface, int format,
                                                                                           int width, int height);

        /// <summary>Java: the host's MRCPresentation.OnMRCSurfaceDestroyed native,
        /// called by the VM. Declared for completeness: scripts never call it.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void Java_com_lumo_mrctool_MRCPresentation_OnMRCSurfaceDestroyed(IntPtr env,
                                                                                             IntPtr receiver);

        // ---- remote calibration service ---------------------------------------

        /// <summary>main: the locator camera's texture, an OpenGL ES name in a
        /// pointer-sized handle (Texture.GetNativeTexturePtr()).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void SetLocatorCamera(IntPtr handle);

        [DllImport(Library, EntryPoint = "SetMrcCommandCallBack", CallingConvention = CallingConvention.Cdecl)]
        static extern void SetMrcCommandCallBackNative(MrcCommandCallback callback);

        /// <summary>main: registers (or with null removes) the command callback;
        /// the delegate is kept until the next registration. Under IL2CPP it must
        /// wrap a static method marked MonoPInvokeCallback; no exception may leave it
        /// (it would unwind through the library's frames).</summary>
        public static void SetMrcCommandCallBack(MrcCommandCallback callback)
        {
            SetMrcCommandCallBackNative(callback);
            keptCommandCallback = callback;
        }

        /// <summary>main: the page the application shows, served to companions.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void SetAppPageState(int state);

        /// <summary>main: starts the service on port 9292 or the one in
        /// "persist.sys.mrc.port" (it runs on a worker of the library).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void StartService();

        /// <summary>main: fetches one snapshot from host:port on a worker of the
        /// library into "/storage/emulated/0/came_locator_test2.png". The text is
        /// copied before the call returns.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void StartTestClient([MarshalAs(UnmanagedType.LPStr)] string host, int port);

        /// <summary>render: reads the locator texture back (needs the render
        /// thread's current context); encoding, storing and the debug file happen
        /// on a thread of the library. Scripts issue
        /// LumoMRCTool.RenderEventScreenShot through LumoMRCTool.RenderEventFunc
        /// instead: with multithreaded rendering their thread has no context.
        /// Declared for native callers.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void TakeScreenShot();

        static void Require(Array array, int length, string name)
        {
            if (array == null) throw new ArgumentNullException(name);
            if (array.Length < length)
                throw new ArgumentException("needs at least " + length + " elements, has " + array.Length, name);
        }
    }
}
