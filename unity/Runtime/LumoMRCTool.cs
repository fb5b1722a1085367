// A thin layer over LumoMRCToolNative: poses as position + rotation, sizes and
// colours as values, C# events instead of raw callbacks, and the ids of the
// library's render events. Depends on System only (and on UnityEngine's
// Debug inside Unity, for handler exceptions).
//
// Threads: as the native calls they wrap (see LumoMRCToolNative). Events are
// raised on the thread the library calls back on: CommandReceived on the
// thread that calls OnLocatorUpdate (the main thread), Recentered on the main
// thread or on the tracking library's own thread, CaptureInfoChanged on a Java
// thread. Handlers of the last two must not touch engine objects directly.

using System;
using System.Globalization;
using System.Runtime.InteropServices;

namespace Lumo.MRCTool
{
    /// <summary>A position in the tracking system's length unit.</summary>
    [Serializable]
    public struct MrcVector3
    {
        public float x, y, z;
        public MrcVector3(float x, float y, float z)
        {
            this.x = x;
            this.y = y;
            this.z = z;
        }
        public override string ToString() { return "(" + x + ", " + y + ", " + z + ")"; }
    }

    /// <summary>A unit quaternion x, y, z, w.</summary>
    [Serializable]
    public struct MrcQuaternion
    {
        public float x, y, z, w;
        public MrcQuaternion(float x, float y, float z, float w)
        {
            this.x = x;
            this.y = y;
            this.z = z;
            this.w = w;
        }
        public override string ToString() { return "(" + x + ", " + y + ", " + z + ", " + w + ")"; }
    }

    /// <summary>The capture camera's pose in the application's frame.</summary>
    [Serializable]
    public struct MrcPose
    {
        public MrcVector3 position;
        public MrcQuaternion rotation;
        public MrcPose(MrcVector3 position, MrcQuaternion rotation)
        {
            this.position = position;
            this.rotation = rotation;
        }
    }

    /// <summary>A width and a height in pixels.</summary>
    [Serializable]
    public struct MrcSize
    {
        public float width, height;
        public MrcSize(float width, float height)
        {
            this.width = width;
            this.height = height;
        }
    }

    /// <summary>A remote calibration command. The library gives codes no
    /// meaning: the application does.</summary>
    [Serializable]
    public struct MrcCommand
    {
        public int id;
        public float offsetX, offsetY;  // picture widths, picture heights
        public float fov, pitch;        // degrees
        public MrcCommand(int id, float offsetX, float offsetY, float fov, float pitch)
        {
            this.id = id;
            this.offsetX = offsetX;
            this.offsetY = offsetY;
            this.fov = fov;
            this.pitch = pitch;
        }

        /// <summary>Every float is a number (no NaN, no infinity). The service
        /// passes a companion's floats on as they came; one that is not finite
        /// would make every later pose NaN.</summary>
        public bool IsFinite
        {
            get { return Finite(offsetX) && Finite(offsetY) && Finite(fov) && Finite(pitch); }
        }

        static bool Finite(float v) { return !float.IsNaN(v) && !float.IsInfinity(v); }

        public override string ToString()
        {
            return id + " (" + offsetX.ToString("R", CultureInfo.InvariantCulture) + ", " +
                   offsetY.ToString("R", CultureInfo.InvariantCulture) + ", " +
                   fov.ToString("R", CultureInfo.InvariantCulture) + ", " +
                   pitch.ToString("R", CultureInfo.InvariantCulture) + ")";
        }
    }

    /// <summary>The library for scripts.</summary>
    public static class LumoMRCTool
    {
        // The library's render events, issued through RenderEventFunc
        // (CommandBuffer.IssuePluginEvent or GL.IssuePluginEvent).

        /// <summary>Lends the engine's current context to the compositor: once
        /// the context exists (from Start on), and again after a pause.</summary>
        public const int RenderEventInit = 0;

        /// <summary>This frame's capture cameras are complete: the library copies
        /// both camera textures for the recording. Issue it every frame after
        /// the later of the back and front cameras has rendered.</summary>
        public const int RenderEventCamerasComplete = 1;

        /// <summary>Takes a locator snapshot (TakeScreenShot on the render
        /// thread): issue it after the locator camera has rendered.</summary>
        public const int RenderEventScreenShot = 2;

        // `gate` guards the three handler fields and is all the dispatchers
        // take; `registration` orders the library's registrations and is never
        // held by a dispatcher, so a callback never waits for a registration.
        static readonly object gate = new object();
        static readonly object registration = new object();
        static Action<MrcCommand> commandHandlers;
        static Action recenterHandlers;
        static Action<float[]> captureInfoHandlers;

        // ---- setup ------------------------------------------------------------

        /// <summary>main: SetupMRCTool with the engine's activity (a JNI reference).</summary>
        public static void Setup(IntPtr activity) { LumoMRCToolNative.SetupMRCTool(activity); }

        /// <summary>main: OnMRCPause: true when the application pauses.</summary>
        public static void Pause(bool paused) { LumoMRCToolNative.OnMRCPause(paused); }

        /// <summary>main: whether the host allows capture now.</summary>
        public static bool CanCapture { get { return LumoMRCToolNative.CheckCanMRC(); } }

        /// <summary>main: the IPv4 address of wlan0, or "".</summary>
        public static string LocalIp
        {
            get
            {
                IntPtr text = LumoMRCToolNative.GetLocalIp();
                return text == IntPtr.Zero ? "" : Marshal.PtrToStringAnsi(text);
            }
        }

        /// <summary>any: the compositor's fill colour, R, G, B, A.</summary>
        public static byte[] FrontCullColor
        {
            get
            {
                var rgba = new byte[4];
                LumoMRCToolNative.GetFrontCullColor(rgba);
                return rgba;
            }
        }

        // ---- per frame and calibration -----------------------------------------

        /// <summary>main: the calibrated camera pose (platform 1 on the headset).</summary>
        public static MrcPose GetCameraPose(int platform)
        {
            var p = new float[3];
            var q = new float[4];
            LumoMRCToolNative.GetCameraPose(p, q, platform);
            return new MrcPose(new MrcVector3(p[0], p[1], p[2]), new MrcQuaternion(q[0], q[1], q[2], q[3]));
        }

        /// <summary>main: the configured render size.</summary>
        public static MrcSize RenderSize
        {
            get
            {
                var size = new float[2];
                LumoMRCToolNative.GetRenderSize(size);
                return new MrcSize(size[0], size[1]);
            }
        }

        /// <summary>main: the locator texture's size (half the screen size).</summary>
        public static MrcSize TextureSize
        {
            get
            {
                var size = new float[2];
                LumoMRCToolNative.GetTextureSize(size);
                return new MrcSize(size[0], size[1]);
            }
        }

        // ---- textures and render thread -----------------------------------------

        /// <summary>main: the two camera textures as Texture.GetNativeTexturePtr()
        /// gives them (OpenGL ES names); IntPtr.Zero for no front camera.</summary>
        public static void SetCameraTextures(IntPtr back, IntPtr front, int colorSpace)
        {
            LumoMRCToolNative.SetCameraTexture(TextureName(back), TextureName(front), colorSpace);
        }

        /// <summary>main: the locator camera's texture (Texture.GetNativeTexturePtr()).</summary>
        public static void SetLocatorTexture(IntPtr texture) { LumoMRCToolNative.SetLocatorCamera(texture); }

        /// <summary>any: the library's render-event function, a native one: the
        /// render thread runs no managed code for these events (RenderEvent...).</summary>
        public static IntPtr RenderEventFunc { get { return LumoMRCToolNative.GetRenderEventFunc(); } }

        static int TextureName(IntPtr handle)
        {
            // GLES texture names are 32-bit; the handle carries one.
            return unchecked((int)handle.ToInt64());
        }

        // ---- events -------------------------------------------------------------

        /// <summary>A companion's command, raised inside OnLocatorUpdate on its
        /// thread. Answer it with calibration calls (UpdatePosOffset,
        /// UpdateCameraInfo, SetCameraPose).</summary>
        public static event Action<MrcCommand> CommandReceived
        {
            add { AddHandler(ref commandHandlers, value, RegisterCommand); }
            remove { RemoveHandler(ref commandHandlers, value, RegisterCommand); }
        }

        /// <summary>The user recentred: raised on the main thread (inside
        /// OnMRCUpdate) or on the tracking library's own thread. Register after
        /// the tracking library is up: the library picks polling or its listener
        /// when the first handler is added.</summary>
        public static event Action Recentered
        {
            add { AddHandler(ref recenterHandlers, value, RegisterRecenter); }
            remove { RemoveHandler(ref recenterHandlers, value, RegisterRecenter); }
        }

        /// <summary>The host's capture information (seven floats as the Java side
        /// sent them), raised on a Java thread.</summary>
        public static event Action<float[]> CaptureInfoChanged
        {
            add { AddHandler(ref captureInfoHandlers, value, RegisterCaptureInfo); }
            remove { RemoveHandler(ref captureInfoHandlers, value, RegisterCaptureInfo); }
        }

        // The first handler of an event registers the library's callback
        // (register(true)), the last one removed unregisters it
        // (register(false)); under `registration`, so the library's
        // registrations keep the handlers' order.
        static void AddHandler<T>(ref T handlers, T value, Action<bool> register) where T : class
        {
            lock (registration)
            {
                bool first;
                lock (gate)
                {
                    first = handlers == null;
                    handlers = (T)(object)Delegate.Combine(handlers as Delegate, value as Delegate);
                }
                if (first) register(true);
            }
        }

        static void RemoveHandler<T>(ref T handlers, T value, Action<bool> register) where T : class
        {
            lock (registration)
            {
                bool last;
                lock (gate)
                {
                    handlers = (T)(object)Delegate.Remove(handlers as Delegate, value as Delegate);
                    last = handlers == null;
                }
                if (last) register(false);
            }
        }

        static void RegisterCommand(bool on)
        {
            LumoMRCToolNative.SetMrcCommandCallBack(on ? new LumoMRCToolNative.MrcCommandCallback(OnCommand) : null);
        }

        static void RegisterRecenter(bool on)
        {
            LumoMRCToolNative.SetOnRecenterCallBack(on ? new LumoMRCToolNative.RecenterCallback(OnRecenter) : null);
        }

        static void RegisterCaptureInfo(bool on)
        {
            LumoMRCToolNative.SetMRCInfoChangedCallBack(on ? new LumoMRCToolNative.MRCInfoChangedCallback(OnCaptureInfo) : null);
        }

        // Called by the library; an exception must not unwind into native code.
        [AOT.MonoPInvokeCallback(typeof(LumoMRCToolNative.MrcCommandCallback))]
        static void OnCommand(int id, float offsetX, float offsetY, float fov, float pitch)
        {
            Action<MrcCommand> handlers;
            lock (gate) handlers = commandHandlers;
            if (handlers == null) return;
            try
            {
                handlers(new MrcCommand(id, offsetX, offsetY, fov, pitch));
            }
            catch (Exception e)
            {
                Report(e);
            }
        }

        [AOT.MonoPInvokeCallback(typeof(LumoMRCToolNative.RecenterCallback))]
        static void OnRecenter()
        {
            Action handlers;
            lock (gate) handlers = recenterHandlers;
            if (handlers == null) return;
            try
            {
                handlers();
            }
            catch (Exception e)
            {
                Report(e);
            }
        }

        [AOT.MonoPInvokeCallback(typeof(LumoMRCToolNative.MRCInfoChangedCallback))]
        static void OnCaptureInfo(float v0, float v1, float v2, float v3, float v4, float v5, float v6)
        {
            Action<float[]> handlers;
            lock (gate) handlers = captureInfoHandlers;
            if (handlers == null) return;
            try
            {
                handlers(new[] {v0, v1, v2, v3, v4, v5, v6});
            }
            catch (Exception e)
            {
                Report(e);
            }
        }

        /// <summary>Where a handler's exception goes (it never reaches the
        /// library); by default Unity's console (Debug.LogException), outside
        /// Unity standard error.</summary>
        public static Action<Exception> UnhandledHandlerException;

        static void Report(Exception e)
        {
            Action<Exception> report = UnhandledHandlerException;
            if (report != null)
                report(e);
            else
#if UNITY_5_3_OR_NEWER
                UnityEngine.Debug.LogException(e);  // safe off the main thread
#else
                Console.Error.WriteLine("LumoMRCTool: event handler threw: " + e);
#endif
        }
    }
}
