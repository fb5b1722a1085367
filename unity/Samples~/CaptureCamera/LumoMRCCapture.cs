// Drives libLumoMRCTool as a Unity application on the headset does, in the
// order the library expects: a check of the graphics API; set-up with the
// activity; the camera textures and render event 0, which lends the engine's
// context; every frame the recenter poll, the main-thread queue and the
// calibrated pose on the capture camera, and render event 1 once both capture
// cameras have rendered; render event 2 after the locator camera now and then
// (a snapshot); the companion's commands answered with calibration calls.
// Under the built-in pipeline the events ride on camera command buffers;
// under a scriptable one (URP, HDRP), which runs none, they are issued from
// RenderPipelineManager.endCameraRendering, and a pipeline that raises that
// for neither camera gets one warning.
//
// Threads: every method here runs on Unity's main thread, and so do command
// handlers (they are raised inside OnLocatorUpdate). The render events run on
// the render thread, in the library's own function (no script code runs
// there). A recentre may arrive on the tracking library's own thread: its
// handler only counts it for Update.

using System;
using System.Threading;
using Lumo.MRCTool;
using UnityEngine;
using UnityEngine.Rendering;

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

        [Tooltip("Placed at the calibrated pose every frame, in its parent's frame: a child of the tracking " +
                 "space (the head camera's parent); parent of the back and front cameras")]
        [SerializeField] Transform captureCamera;
        [Tooltip("Renders what lies behind the player")]
        [SerializeField] Camera backCamera;
        [Tooltip("Renders the player on the key colour; none shows the fill colour")]
        [SerializeField] Camera frontCamera;
        [Tooltip("The layers only the front camera shows (the back camera leaves them out); Nothing keeps " +
                 "both cameras' culling masks as they are")]
        [SerializeField] LayerMask frontLayers;
        [Tooltip("The companion's calibration view, fetched as a snapshot")]
        [SerializeField] Camera locatorCamera;
        [Tooltip("Seconds between locator snapshots")]
        [SerializeField] float snapshotPeriod = 1;

        RenderTexture backTexture, frontTexture, locatorTexture;
        // Frames a scriptable pipeline may render before the sample warns that it
        // never ended the cameras' rendering where the events could follow.
        const int PipelineGraceFrames = 120;

        CommandBuffer lendContext, camerasComplete, snapshot;
        Camera laterCamera;      // the capture camera that renders last: event 1 follows it
        bool snapshotAttached;   // snapshot is on the locator camera for this frame
        bool scriptablePipeline; // URP, HDRP or another: camera command buffers never run
        bool snapshotWanted;     // scriptable pipeline: event 2 after the locator's next rendering
        int pipelineFrames;      // Updates since Start under a scriptable pipeline
        int camerasEnded;        // endCameraRendering calls of laterCamera (event 1 issued)
        bool pipelineWarned;
        bool resumed;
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
            // The library shares the engine's OpenGL ES context and samples its
            // textures by GL name: under Vulkan (or ES 2) the names mean nothing
            // and the recording stays black.
            if (SystemInfo.graphicsDeviceType != GraphicsDeviceType.OpenGLES3)
            {
                Debug.LogError("MRC: mixed-reality capture needs OpenGL ES 3, but this player runs " +
                               SystemInfo.graphicsDeviceType + ". In Player Settings > Android > Other Settings " +
                               "turn Auto Graphics API off and list OpenGLES3 alone. Capture is off.");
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
            SetUpCameras();
            CreateTextures();

            IntPtr events = LumoMRCTool.RenderEventFunc;
            camerasComplete = new CommandBuffer {name = "MRC cameras complete"};
            camerasComplete.IssuePluginEvent(events, LumoMRCTool.RenderEventCamerasComplete);
            scriptablePipeline = GraphicsSettings.currentRenderPipeline != null;
            if (scriptablePipeline)
                RenderPipelineManager.endCameraRendering += OnEndCameraRendering;
            else
                laterCamera.AddCommandBuffer(CameraEvent.AfterEverything, camerasComplete);
            snapshot = new CommandBuffer {name = "MRC snapshot"};
            snapshot.IssuePluginEvent(events, LumoMRCTool.RenderEventScreenShot);
            lendContext = new CommandBuffer {name = "MRC init"};
            lendContext.IssuePluginEvent(events, LumoMRCTool.RenderEventInit);
            LendContext();

            LumoMRCToolNative.SetAppPageState(PageCapture);
            LumoMRCToolNative.StartService();
            if (LumoMRCTool.CanCapture) LumoMRCToolNative.StartMrcService();
            Debug.Log("MRC: companions connect to " + LumoMRCTool.LocalIp + "; rendering " +
                      (SystemInfo.graphicsMultiThreaded ? "on a render thread" : "on the main thread"));
        }

        void Update()
        {
            if (resumed)
            {
                // The context may be new after a pause, and the textures with it.
                resumed = false;
                CreateTextures();
                LendContext();
            }
            LumoMRCToolNative.OnMRCUpdate(Time.deltaTime);
            LumoMRCToolNative.OnLocatorUpdate();  // commands arrive here
            if (Interlocked.Exchange(ref recenters, 0) != 0) Debug.Log("MRC: recentred");

            // The pose is in the tracking space's frame, Unity's axes: straight
            // into the local pose of a child of the tracking space.
            MrcPose pose = LumoMRCTool.GetCameraPose(Platform);
            captureCamera.localPosition = new Vector3(pose.position.x, pose.position.y, pose.position.z);
            captureCamera.localRotation =
                new Quaternion(pose.rotation.x, pose.rotation.y, pose.rotation.z, pose.rotation.w);
            float fov = LumoMRCToolNative.GetCameraFov();
            backCamera.fieldOfView = fov;
            if (frontCamera != null) frontCamera.fieldOfView = fov;

            if (scriptablePipeline)
            {
                WarnIfThePipelineEndsNoCamera();
                if (Time.unscaledTime >= nextSnapshot)
                {
                    nextSnapshot = Time.unscaledTime + snapshotPeriod;
                    snapshotWanted = true;
                }
                return;
            }
            // A snapshot reads the locator texture back on the render thread:
            // event 2 right after the locator camera, for one frame.
            if (snapshotAttached)
            {
                locatorCamera.RemoveCommandBuffer(CameraEvent.AfterEverything, snapshot);
                snapshotAttached = false;
            }
            if (Time.unscaledTime >= nextSnapshot)
            {
                nextSnapshot = Time.unscaledTime + snapshotPeriod;
                locatorCamera.AddCommandBuffer(CameraEvent.AfterEverything, snapshot);
                snapshotAttached = true;
            }
        }

        void OnApplicationPause(bool paused)
        {
            if (activity == null) return;
            LumoMRCTool.Pause(paused);
            if (!paused) resumed = true;
        }

        void OnDestroy()
        {
            if (activity == null) return;
            LumoMRCTool.CommandReceived -= OnCommand;
            LumoMRCTool.Recentered -= OnRecentered;
            if (scriptablePipeline)
                RenderPipelineManager.endCameraRendering -= OnEndCameraRendering;
            else if (laterCamera != null)
                laterCamera.RemoveCommandBuffer(CameraEvent.AfterEverything, camerasComplete);
            if (snapshotAttached && locatorCamera != null)
                locatorCamera.RemoveCommandBuffer(CameraEvent.AfterEverything, snapshot);
            foreach (CommandBuffer commands in new[] {lendContext, camerasComplete, snapshot})
                if (commands != null) commands.Release();
            // The compositor keeps the texture names: it stops with the surface,
            // which the host's Java side takes down when the activity ends.
            activity.Dispose();
            activity = null;
        }

        void OnCommand(MrcCommand command)
        {
            // The service passes a companion's floats on as they came: a NaN
            // or an infinity would break every pose after it.
            if (!command.IsFinite)
            {
                Debug.LogWarning("MRC: command " + command + " dropped: a value is not a finite number");
                return;
            }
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

        // A scriptable pipeline has ended a camera's rendering (main thread):
        // the events follow it in the pipeline's own context, as command
        // buffers do under the built-in one.
        void OnEndCameraRendering(ScriptableRenderContext context, Camera camera)
        {
            if (camera == laterCamera)
            {
                context.ExecuteCommandBuffer(camerasComplete);
                context.Submit();
                camerasEnded++;
            }
            else if (camera == locatorCamera && snapshotWanted)
            {
                context.ExecuteCommandBuffer(snapshot);
                context.Submit();
                snapshotWanted = false;
            }
        }

        // Neither camera command buffers nor endCameraRendering reach the
        // library: frames may mix two engine frames and no snapshot is taken.
        void WarnIfThePipelineEndsNoCamera()
        {
            if (pipelineWarned || camerasEnded != 0 || ++pipelineFrames < PipelineGraceFrames) return;
            pipelineWarned = true;
            Debug.LogWarning("MRC: the render pipeline " + GraphicsSettings.currentRenderPipeline.name +
                             " runs no camera command buffers and did not end the rendering of " + laterCamera.name +
                             " through RenderPipelineManager.endCameraRendering in " + PipelineGraceFrames +
                             " frames: render events 1 and 2 are not issued. Issue them from a render pass.");
        }

        void OnRecentered()
        {
            // The next GetCameraPose already gives the pose in the recentred frame.
            Interlocked.Increment(ref recenters);
        }

        // The front camera draws on the library's key colour, where the back
        // picture shows through; the back camera leaves out what the front
        // one shows. Event 1 must follow the camera that renders last.
        void SetUpCameras()
        {
            laterCamera = backCamera;
            if (frontCamera == null) return;
            byte[] key = LumoMRCTool.FrontCullColor;
            frontCamera.clearFlags = CameraClearFlags.SolidColor;
            frontCamera.backgroundColor = new Color32(key[0], key[1], key[2], key[3]);
            if (frontLayers.value != 0)
            {
                frontCamera.cullingMask = frontLayers.value;
                backCamera.cullingMask &= ~frontLayers.value;
            }
            if (frontCamera.depth <= backCamera.depth) frontCamera.depth = backCamera.depth + 1;
            laterCamera = frontCamera;
        }

        // Render targets of the library's sizes, handed over by GL name. A
        // Linear project renders into sRGB textures: the compositor then
        // writes through an sRGB surface (selector 1), so that the recording
        // gets the engine's bytes, the key colour included.
        void CreateTextures()
        {
            MrcSize render = LumoMRCTool.RenderSize;
            backTexture = RenderInto(backCamera, render, backTexture);
            frontTexture = frontCamera != null ? RenderInto(frontCamera, render, frontTexture) : null;
            locatorTexture = RenderInto(locatorCamera, LumoMRCTool.TextureSize, locatorTexture);
            int colorSpace = QualitySettings.activeColorSpace == ColorSpace.Linear ? 1 : 0;
            // GetNativeTexturePtr waits for the render thread: only here, not per frame.
            LumoMRCTool.SetCameraTextures(backTexture.GetNativeTexturePtr(),
                                          frontTexture != null ? frontTexture.GetNativeTexturePtr() : IntPtr.Zero,
                                          colorSpace);
            LumoMRCTool.SetLocatorTexture(locatorTexture.GetNativeTexturePtr());
        }

        // Event 0 on the render thread, where the engine's context is current.
        void LendContext() { Graphics.ExecuteCommandBuffer(lendContext); }

        static AndroidJavaObject CurrentActivity()
        {
            using (var player = new AndroidJavaClass("com.unity3d.player.UnityPlayer"))
            {
                return player.GetStatic<AndroidJavaObject>("currentActivity");
            }
        }

        // The camera's target, made again when it is missing or was lost with
        // the context.
        static RenderTexture RenderInto(Camera camera, MrcSize size, RenderTexture texture)
        {
            if (texture != null && texture.IsCreated()) return texture;
            if (texture == null) texture = new RenderTexture((int)size.width, (int)size.height, 24);
            texture.Create();
            camera.targetTexture = texture;
            return texture;
        }
    }
}
