// headset-sim's engine side in C#: the calls a Unity app's scripts make on
// the main thread, through the package's bindings (Lumo.MRCTool), as
// headset-sim's C++ side makes them through the C exports. headset-sim hosts
// Mono, calls these static methods through unmanaged thunks, and registers
// the internal calls below, which hand the library's events over to its
// bookkeeping.
//
// Threads: every method on the engine's main thread; Recentered and
// CommandReceived are raised there too, CaptureInfoChanged on a Java thread.

using System;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;
using Lumo.MRCTool;

namespace Lumo.HeadsetSim
{
    public static class EngineScript
    {
        // headset-sim's bookkeeping (mono_add_internal_call).
        [MethodImpl(MethodImplOptions.InternalCall)]
        static extern void ReportRecenter();
        [MethodImpl(MethodImplOptions.InternalCall)]
        static extern void ReportCommand(int id, float offsetX, float offsetY, float fov, float pitch);
        [MethodImpl(MethodImplOptions.InternalCall)]
        static extern void ReportDropped(int id, float offsetX, float offsetY, float fov, float pitch);
        [MethodImpl(MethodImplOptions.InternalCall)]
        static extern void ReportCaptureInfo(float v0, float v1, float v2, float v3, float v4, float v5, float v6);
        [MethodImpl(MethodImplOptions.InternalCall)]
        static extern void ReportError(string text);

        // What Frame hands back: position (3), orientation (4), fov, render size (2).
        const int FrameFloats = 10;
        static readonly float[] frame = new float[FrameFloats];
        // GetCameraPose's own: a command's bookkeeping calls it inside Frame.
        static readonly float[] poseValues = new float[7];

        public static void Setup(IntPtr activity)
        {
            LumoMRCTool.UnhandledHandlerException = e => ReportError(e.ToString());
            LumoMRCTool.Setup(activity);
            LumoMRCTool.Recentered += OnRecentered;
            LumoMRCTool.CommandReceived += OnCommand;
            LumoMRCTool.CaptureInfoChanged += OnCaptureInfo;
        }

        // Before the runtime ends: the library drops the delegates' pointers.
        public static void Shutdown()
        {
            LumoMRCTool.CaptureInfoChanged -= OnCaptureInfo;
            LumoMRCTool.CommandReceived -= OnCommand;
            LumoMRCTool.Recentered -= OnRecentered;
        }

        static void OnRecentered() { ReportRecenter(); }

        // A command with a value that is not finite (one beyond the float
        // range arrives as an infinity) would break the pose or the lens:
        // dropped, not applied.
        static void OnCommand(MrcCommand c)
        {
            if (IsFinite(c.offsetX) && IsFinite(c.offsetY) && IsFinite(c.fov) && IsFinite(c.pitch))
                ReportCommand(c.id, c.offsetX, c.offsetY, c.fov, c.pitch);
            else
                ReportDropped(c.id, c.offsetX, c.offsetY, c.fov, c.pitch);
        }

        static bool IsFinite(float v) { return !float.IsNaN(v) && !float.IsInfinity(v); }

        static void OnCaptureInfo(float[] v) { ReportCaptureInfo(v[0], v[1], v[2], v[3], v[4], v[5], v[6]); }

        public static int CheckCanMRC() { return LumoMRCTool.CanCapture ? 1 : 0; }

        public static void UpdateScreenSize(int width, int height) { LumoMRCToolNative.UpdateScreenSize(width, height); }

        // size: two floats, width then height.
        public static void GetRenderSize(IntPtr size) { WriteSize(LumoMRCTool.RenderSize, size); }

        public static void GetTextureSize(IntPtr size) { WriteSize(LumoMRCTool.TextureSize, size); }

        public static float GetCameraFov() { return LumoMRCToolNative.GetCameraFov(); }

        // pose: seven floats, position then orientation.
        public static void GetCameraPose(IntPtr pose, int platform)
        {
            WritePose(LumoMRCTool.GetCameraPose(platform), poseValues);
            Marshal.Copy(poseValues, 0, pose, 7);
        }

        public static void SetLocatorCamera(IntPtr texture) { LumoMRCTool.SetLocatorTexture(texture); }

        public static void StartService() { LumoMRCToolNative.StartService(); }

        public static void StartMrcService() { LumoMRCToolNative.StartMrcService(); }

        public static void SetAppPageState(int state) { LumoMRCToolNative.SetAppPageState(state); }

        // A frame as a script's Update makes it; values: FrameFloats floats.
        public static void Frame(float deltaSeconds, int platform, IntPtr values)
        {
            LumoMRCToolNative.OnMRCUpdate(deltaSeconds);
            LumoMRCToolNative.OnLocatorUpdate();
            WritePose(LumoMRCTool.GetCameraPose(platform), frame);
            frame[7] = LumoMRCToolNative.GetCameraFov();
            MrcSize size = LumoMRCTool.RenderSize;
            frame[8] = size.width;
            frame[9] = size.height;
            Marshal.Copy(frame, 0, values, FrameFloats);
        }

        public static void UpdatePosOffset(float x, float y) { LumoMRCToolNative.UpdatePosOffset(x, y); }

        public static void UpdateCameraInfo(float fov, float pitch) { LumoMRCToolNative.UpdateCameraInfo(fov, pitch); }

        public static void SetCameraPose() { LumoMRCToolNative.SetCameraPose(); }

        static void WritePose(MrcPose pose, float[] to)
        {
            to[0] = pose.position.x;
            to[1] = pose.position.y;
            to[2] = pose.position.z;
            to[3] = pose.rotation.x;
            to[4] = pose.rotation.y;
            to[5] = pose.rotation.z;
            to[6] = pose.rotation.w;
        }

        static void WriteSize(MrcSize size, IntPtr to)
        {
            var values = new float[] {size.width, size.height};
            Marshal.Copy(values, 0, to, 2);
        }
    }
}
