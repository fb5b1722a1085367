// Drives libLumoMRCTool as a Unity application on the headset does, in the
// order the library expects: set-up with the activity; the camera textures
// and the render event that lends the engine's context; every frame the
// recenter poll, the main-thread queue and the calibrated pose on the capture
// camera; a locator snapshot on the render thread now and then; and the
// companion's commands answered with calibration calls.
//
// Threads: every method here runs on Unity's main thread, and so do command
// handlers (they are raised inside OnLocatorUpdate). A recentre may arrive on
// the tracking library's own thread: its handler only sets a flag for Update.

using System;
using System.Threading;
using Lumo.MRCTool;
using UnityEngine;

namespace Lumo.MRCTool.Samples
{
    public class LumoMRCCapture : MonoBehaviour
    {
        // This application's command codes (the library gives them no meaning).
        const int CommandShift = 1;  // UpdatePosOffset(offset x, offset y): picture widths and heights
        const int CommandLens = 2;   // UpdateCameraInfo(fov, pitch): degrees
        const int CommandPose = 3;   // SetCameraPose(): the tracked pose becomes the calibrated one

        const int Platform = 1;      // GetCameraPose's platform code on the headset
        const int PageCapture = 1;   // the page state reported to companions

        [Tooltip("Placed at the calibrated pose every frame; parent of the back and front cameras")]
        [SerializeField] Transform captureCamera;
        [Tooltip("Renders what lies behind the player")]
        [SerializeField] Camera backCamera;
        [Tooltip("Renders the player on the key colour; none shows the fill colour")]
        [SerializeField] Camera frontCamera;
        [Tooltip("The companion's calibration view, fetched as a snapshot")]
        [SerializeField] Camera locatorCamera;
        [Tooltip("1 asks the compositor for an sRGB surface")]
        [SerializeField] int colorSpace = 0;
        [Tooltip("Seconds between locator snapshots")]
        [SerializeField] float snapshotPeriod = 1;

        RenderTexture backTexture, frontTexture, locatorTexture;
        AndroidJavaObject activity;
        float nextSnapshot;
        int recenters;  // written by the tracking library's thread, taken in Update

        void Awake()
        {
            if (Application.platform != RuntimePlatform.Android)
            {
                // The library and the host's Java classes exist only on the headset.
                enabled = false;
                return;
            }
            activity = CurrentActivity();
            LumoMRCTool.Setup(activity.GetRawObject());  // the library keeps a reference of its own
            LumoMRCTool.CommandReceived += OnCommand;
            LumoMRCTool.Recentered += OnRecentered;
        }

        void Start()
        {
            LumoMRCToolNative.UpdateScreenSize(Screen.width, Screen.height);

            MrcSize render = LumoMRCTool.RenderSize;
            backTexture = RenderInto(backCamera, render);
            frontTexture = frontCamera != null ? RenderInto(frontCamera, render) : null;
            locatorTexture = RenderInto(locatorCamera, LumoMRCTool.TextureSize);

            // Native pointers exist once the textures are created.
            LumoMRCTool.SetCameraTextures(backTexture.GetNativeTexturePtr(),
                                          frontTexture != null ? frontTexture.GetNativeTexturePtr() : IntPtr.Zero,
                                          colorSpace);
            LumoMRCTool.SetLocatorTexture(locatorTexture.GetNativeTexturePtr());
            GL.IssuePluginEvent(LumoMRCTool.RenderEventFunc, LumoMRCTool.RenderEventInit);

            LumoMRCToolNative.SetAppPageState(PageCapture);
            LumoMRCToolNative.StartService();
            if (LumoMRCTool.CanCapture) LumoMRCToolNative.StartMrcService();
            Debug.Log("MRC: companions connect to " + LumoMRCTool.LocalIp);
        }

        void Update()
        {
            LumoMRCToolNative.OnMRCUpdate(Time.deltaTime);
            LumoMRCToolNative.OnLocatorUpdate();  // commands arrive here
            if (Interlocked.Exchange(ref recenters, 0) != 0) Debug.Log("MRC: recentred");

            MrcPose pose = LumoMRCTool.GetCameraPose(Platform);
            captureCamera.SetPositionAndRotation(
                new Vector3(pose.position.x, pose.position.y, pose.position.z),
                new Quaternion(pose.rotation.x, pose.rotation.y, pose.rotation.z, pose.rotation.w));
            float fov = LumoMRCToolNative.GetCameraFov();
            backCamera.fieldOfView = fov;
            if (frontCamera != null) frontCamera.fieldOfView = fov;

            // TakeScreenShot reads the locator texture back with the render
            // thread's context: the bindings' render-event function calls it there.
            if (Time.unscaledTime >= nextSnapshot)
            {
                nextSnapshot = Time.unscaledTime + snapshotPeriod;
                GL.IssuePluginEvent(LumoMRCTool.ScreenShotEventFunc, LumoMRCTool.ScreenShotEventId);
            }
        }

        void OnApplicationPause(bool paused)
        {
            if (activity != null) LumoMRCTool.Pause(paused);
        }

        void OnDestroy()
        {
            if (activity == null) return;
            LumoMRCTool.CommandReceived -= OnCommand;
            LumoMRCTool.Recentered -= OnRecentered;
            // The compositor keeps the texture names: it stops with the surface,
            // which the host's Java side takes down when the activity ends.
            activity.Dispose();
            activity = null;
        }

        void OnCommand(MrcCommand command)
        {
            switch (command.id)
            {
                case CommandShift:
                    LumoMRCToolNative.UpdatePosOffset(command.offsetX, command.offsetY);  // saved by the library
                    break;
                case CommandLens:
                    LumoMRCToolNative.UpdateCameraInfo(command.fov, command.pitch);
                    break;
                case CommandPose:
                    LumoMRCToolNative.SetCameraPose();
                    break;
                default:
                    Debug.LogWarning("MRC: command " + command.id + " has no meaning here, ignored");
                    break;
            }
        }

        void OnRecentered()
        {
            // The next GetCameraPose already gives the pose in the recentred frame.
            Interlocked.Increment(ref recenters);
        }

        static AndroidJavaObject CurrentActivity()
        {
            using (var player = new AndroidJavaClass("com.unity3d.player.UnityPlayer"))
            {
                return player.GetStatic<AndroidJavaObject>("currentActivity");
            }
        }

        static RenderTexture RenderInto(Camera camera, MrcSize size)
        {
            var texture = new RenderTexture((int)size.width, (int)size.height, 24);
            texture.Create();
            camera.targetTexture = texture;
            return texture;
        }
    }
}
