// IL2CPP compiles a native-callable entry only for static methods that carry
// this attribute. Unity's UnityEngine defines it; outside Unity (the Mono tests)
// the bindings bring their own with the same name.

#if !UNITY_5_3_OR_NEWER
using System;

namespace AOT
{
    /// <summary>Marks a static method that native code calls through a delegate
    /// of the given type.</summary>
    [AttributeUsage(AttributeTargets.Method)]
    public sealed class MonoPInvokeCallbackAttribute : Attribute
    {
        public MonoPInvokeCallbackAttribute(Type type) { Type = type; }
        public Type Type { get; private set; }
    }
}
#endif
