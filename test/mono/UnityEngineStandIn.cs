// STAND-IN, NOT UNITY: the few UnityEngine types that the package's sample
// uses, with Unity's names and signatures and no behaviour, so that the sample
// compiles here against the bindings (a renamed export or a changed signature
// fails that compile). Nothing here runs; nothing here is Unity's code.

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
        public void SetPositionAndRotation(Vector3 position, Quaternion rotation) { }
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
        public void Release() { }
    }

    public class Camera : Behaviour
    {
        public float fieldOfView { get; set; }
        public RenderTexture targetTexture { get; set; }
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
