// STAND-IN, NOT UNITY: the few UnityEngine types that the package and its
// sample use, with Unity's names and signatures and no behaviour, so that both
// compile here as Unity compiles them (UNITY_5_3_OR_NEWER defined), against
// the bindings: a renamed export or a changed signature fails that compile.
// Nothing here runs; nothing here is Unity's code.

using System;

namespace UnityEngine
{
    public class Object
    {
        public string name { get; set; }
        public static void Destroy(Object target) { }
    }

    public class Component : Object
    {
        public Transform transform { get { return null; } }
    }

    public class Behaviour : Component
    {
        public bool enabled { get; set; }
    }

    public class MonoBehaviour : Behaviour
    {
    }

    public class ScriptableObject : Object
    {
    }

    [AttributeUsage(AttributeTargets.Field)]
    public sealed class SerializeField : Attribute
    {
    }

    [AttributeUsage(AttributeTargets.Field)]
    public sealed class TooltipAttribute : Attribute
    {
        public TooltipAttribute(string tooltip) { this.tooltip = tooltip; }
        public readonly string tooltip;
    }

    public struct Vector3
    {
        public float x, y, z;
        public Vector3(float x, float y, float z)
        {
            this.x = x;
            this.y = y;
            this.z = z;
        }
    }

    public struct Quaternion
    {
        public float x, y, z, w;
        public Quaternion(float x, float y, float z, float w)
        {
            this.x = x;
            this.y = y;
            this.z = z;
            this.w = w;
        }
    }

    public class Transform : Component
    {
        public Vector3 localPosition { get; set; }
        public Quaternion localRotation { get; set; }
        public void SetPositionAndRotation(Vector3 position, Quaternion rotation) { }
    }

    public struct Color
    {
        public float r, g, b, a;
        public Color(float r, float g, float b, float a)
        {
            this.r = r;
            this.g = g;
            this.b = b;
            this.a = a;
        }
    }

    public struct Color32
    {
        public byte r, g, b, a;
        public Color32(byte r, byte g, byte b, byte a)
        {
            this.r = r;
            this.g = g;
            this.b = b;
            this.a = a;
        }
        public static implicit operator Color(Color32 c) { return new Color(c.r / 255f, c.g / 255f, c.b / 255f, c.a / 255f); }
    }

    public struct LayerMask
    {
        public int value { get; set; }
        public static implicit operator int(LayerMask mask) { return mask.value; }
    }

    public enum CameraClearFlags
    {
        Skybox = 1,
        SolidColor = 2,
        Depth = 3,
        Nothing = 4,
    }

    public enum ColorSpace
    {
        Uninitialized = -1,
        Gamma = 0,
        Linear = 1,
    }

    public static class QualitySettings
    {
        public static ColorSpace activeColorSpace { get { return ColorSpace.Gamma; } }
    }

    public static class SystemInfo
    {
        public static Rendering.GraphicsDeviceType graphicsDeviceType { get { return 0; } }
        public static bool graphicsMultiThreaded { get { return false; } }
    }

    public static class Graphics
    {
        public static void ExecuteCommandBuffer(Rendering.CommandBuffer buffer) { }
    }

    public class Texture : Object
    {
        public virtual int width { get; set; }
        public virtual int height { get; set; }
        public IntPtr GetNativeTexturePtr() { return IntPtr.Zero; }
    }

    public class RenderTexture : Texture
    {
        public RenderTexture(int width, int height, int depth) { }
        public bool Create() { return true; }
        public bool IsCreated() { return false; }
        public void Release() { }
    }

    public class Camera : Behaviour
    {
        public float fieldOfView { get; set; }
        public float depth { get; set; }
        public int cullingMask { get; set; }
        public CameraClearFlags clearFlags { get; set; }
        public Color backgroundColor { get; set; }
        public RenderTexture targetTexture { get; set; }
        public void AddCommandBuffer(Rendering.CameraEvent evt, Rendering.CommandBuffer buffer) { }
        public void RemoveCommandBuffer(Rendering.CameraEvent evt, Rendering.CommandBuffer buffer) { }
    }

    public static class GL
    {
        public static void IssuePluginEvent(IntPtr callback, int eventID) { }
    }

    public static class Screen
    {
        public static int width { get { return 0; } }
        public static int height { get { return 0; } }
    }

    public static class Time
    {
        public static float deltaTime { get { return 0; } }
        public static float unscaledTime { get { return 0; } }
    }

    public static class Debug
    {
        public static void Log(object message) { }
        public static void LogWarning(object message) { }
        public static void LogError(object message) { }
        public static void LogException(Exception exception) { }
    }

    public enum RuntimePlatform
    {
        WindowsEditor = 7,
        Android = 11,
        LinuxEditor = 16,
    }

    public static class Application
    {
        public static RuntimePlatform platform { get { return RuntimePlatform.LinuxEditor; } }
    }

    public class AndroidJavaObject : IDisposable
    {
        public AndroidJavaObject(string className, params object[] args) { }
        public IntPtr GetRawObject() { return IntPtr.Zero; }
        public FieldType GetStatic<FieldType>(string fieldName) { return default(FieldType); }
        public void Dispose() { }
    }

    public class AndroidJavaClass : AndroidJavaObject
    {
        public AndroidJavaClass(string className) : base(className) { }
    }
}

namespace UnityEngine.Rendering
{
    public enum GraphicsDeviceType
    {
        OpenGLES2 = 8,
        OpenGLES3 = 11,
        OpenGLCore = 17,
        Vulkan = 21,
    }

    public enum CameraEvent
    {
        BeforeDepthTexture = 0,
        AfterEverything = 20,
    }

    public class CommandBuffer : IDisposable
    {
        public string name { get; set; }
        public void IssuePluginEvent(IntPtr callback, int eventID) { }
        public void Release() { }
        public void Dispose() { }
    }

    public abstract class RenderPipelineAsset : ScriptableObject
    {
    }

    public sealed class GraphicsSettings : Object
    {
        public static RenderPipelineAsset currentRenderPipeline { get { return null; } }
    }

    public struct ScriptableRenderContext
    {
        public void ExecuteCommandBuffer(CommandBuffer commandBuffer) { }
        public void Submit() { }
    }

    public static class RenderPipelineManager
    {
        public static event Action<ScriptableRenderContext, Camera> endCameraRendering { add { } remove { } }
    }
}

// UnityEngine.dll's own, which the package uses inside Unity.
namespace AOT
{
    [AttributeUsage(AttributeTargets.Method)]
    public sealed class MonoPInvokeCallbackAttribute : Attribute
    {
        public MonoPInvokeCallbackAttribute(Type type) { }
    }
}
