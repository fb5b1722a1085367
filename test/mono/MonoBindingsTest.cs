// The package's C# bindings against the real libLumoMRCTool.so under Mono, as
// Unity's scripting runtime calls it: every binding is called and its result
// checked, and the bindings' declarations are checked against the public
// header. Ends with "N passed, N failed"; exits 1 on a failure.
//
// usage: mono MonoBindingsTest.exe --source DIR --build DIR --version X.Y.Z --pose-reference PROGRAM
//
// Threads: the cases run on the main thread, which plays Unity's main thread;
// RenderThread plays its render thread. The process's state (the library's
// singletons, the simulator, the property table) carries from case to case:
// the order below is the order an application goes through.

using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text;
using System.Text.RegularExpressions;
using System.Threading;
using Lumo.MRCTool;

namespace Lumo.MRCTool.Tests
{
    static class MonoBindingsTest
    {
        static int passed, failed;
        static string source, build, version, poseReference, storage;
        static int mainTid, mainManagedId;

        static int Main(string[] args)
        {
            for (int i = 0; i + 1 < args.Length; i += 2)
            {
                switch (args[i])
                {
                    case "--source": source = args[i + 1]; break;
                    case "--build": build = args[i + 1]; break;
                    case "--version": version = args[i + 1]; break;
                    case "--pose-reference": poseReference = args[i + 1]; break;
                }
            }
            if (source == null || build == null || version == null || poseReference == null)
            {
                Console.Error.WriteLine("usage: MonoBindingsTest.exe --source DIR --build DIR --version X.Y.Z " +
                                        "--pose-reference PROGRAM");
                return 2;
            }
            Peer.Script = Path.Combine(source, "test/peer/mrc_peer.py");
            Peer.GeneratedPy = Path.Combine(build, "gen-py");
            storage = Path.Combine(Path.GetTempPath(), "lumo-mono-" + Guid.NewGuid().ToString("N"));
            Directory.CreateDirectory(storage);
            mainTid = Host.gettid();
            mainManagedId = Thread.CurrentThread.ManagedThreadId;
            Host.HostDevice_SetStorageRoot(storage);
            // No Java host to ask for a folder of the app's own: the shared
            // folder is writable, as before Android 11 or with all-files access.
            Host.HostDevice_SetScopedStorage(null);
            LogCapture.Install();

            try
            {
                RunAll();
            }
            finally
            {
                LogCapture.Uninstall();
                try
                {
                    Directory.Delete(storage, true);
                }
                catch (IOException)
                {
                    // a library thread may still be writing its last file
                }
            }
            Console.WriteLine(passed + " passed, " + failed + " failed");
            Console.Out.Flush();
            // The library's workers never end; they must not keep the runtime up.
            Environment.Exit(failed == 0 ? 0 : 1);
            return 0;
        }

        static void Case(string name, Action body)
        {
            LogCapture.Clear();
            try
            {
                body();
                ++passed;
                Console.WriteLine("ok    " + name);
            }
            catch (Exception e)
            {
                ++failed;
                Console.WriteLine("FAIL  " + name + ": " + (e is CheckFailed ? e.Message : e.ToString()));
            }
        }

        static void RunAll()
        {
            Case("the bindings declare every export of the header with its C types", BindingsMatchTheHeader);
            Case("callbacks are Cdecl delegates called through static MonoPInvokeCallback methods",
                 CallbacksAreMarkedForIl2cpp);
            Case("package.json carries the library's name and version, the CHANGELOG's newest",
                 PackageCarriesTheLibraryVersion);
            Case("every asset of the package has its .meta; the library imports for Android ARM64; its Android manifest " +
                 "asks for the network and legacy storage, not all-files access, and builds under Gradle Plugin 8",
                 PackageLayout);
            Case("the configuration paths are the library's CONFIG_PATH and CONFIG_FOLDER_PATH", ConfigPathsMatch);
            Case("JNI_OnLoad without a Java VM returns JNI_VERSION_1_6", JniOnLoadWithoutAVm);
            Case("SetupMRCTool loads the configuration; fov and render size read back", SetupLoadsTheConfiguration);
            Case("the pose table through the bindings equals the C++ values bit for bit", PoseTableBitForBit);
            Case("SetCameraPose takes the tracked pose", SetCameraPoseTakesTheTrackedPose);
            Case("out arrays are filled to their lengths and no further; short ones are refused", OutArraysAndLengths);
            Case("UpdateScreenSize + UpdatePosOffset save the C++ tests' file", PosOffsetSavesTheFile);
            Case("CheckCanMRC carries true and false from the property table", CheckCanMrcFollowsTheProperty);
            Case("OnMRCPause carries true and false", OnMrcPauseCarriesTheBool);
            Case("StartMrcService passes the portrait flag of the render size", StartMrcServiceFlag);
            Case("GetLocalIp: the library's text, 10,000 calls without growth", GetLocalIpManyTimes);
            Case("GetFrontCullColor fills exactly its 4 bytes", FrontCullColorFillsFourBytes);
            Case("a polled recentre reaches the C# event on the main thread", RecenterByPolling);
            Case("a recentre reaches the C# event on the tracking simulator's own thread", RecenterByListener);
            Case("capture info reaches the C# event with its seven floats on the caller's thread", CaptureInfoRelay);
            Case("raw recenter and capture-info delegates stay alive through a forced GC", RawDelegatesStayAlive);
            Case("MrcCommand.IsFinite refuses NaN and infinity in any float", CommandFiniteness);
            using (var render = new RenderThread())
            {
                Case("render events from native code on the render thread; snapshots taken there",
                     () => RenderEventsAndSnapshot(render));
                Case("a peer's commands reach the C# event on the OnLocatorUpdate thread after a forced GC",
                     CommandsFromAPeer);
                Case("a handler's exception stays in C#: the next command still arrives", HandlerExceptionStaysInCSharp);
            }
            Case("SetCameraTexture carries the texture handles and selector", CameraTextures);
            Case("the presentation surface natives carry their size", SurfaceNatives);
        }

        // ---- declarations ----------------------------------------------------------

        static readonly Type Native = typeof(LumoMRCToolNative);

        // A C declaration: return type, name, parameter types.
        sealed class CDecl
        {
            public string Return, Name;
            public List<string> Params = new List<string>();
        }

        static string StripName(string param)
        {
            string p = Regex.Replace(param.Trim(), @"\s*\*\s*", "* ").Trim();
            p = Regex.Replace(p, @"\s+", " ");
            if (p == "void" || p.EndsWith("*")) return p;
            int space = p.LastIndexOf(' ');
            if (space < 0) return p;  // a type without a name
            string last = p.Substring(space + 1);
            string rest = p.Substring(0, space).Trim();
            // "const char* host" -> "const char*"; "float" stays.
            return rest == "const" || rest == "unsigned" ? p : (last.EndsWith("*") ? p : rest);
        }

        static List<string> ParamList(string text)
        {
            var list = new List<string>();
            if (text.Trim() == "void" || text.Trim() == "") return list;
            foreach (string p in text.Split(',')) list.Add(StripName(p));
            return list;
        }

        // Functions, callback typedefs and data globals of include/LumoMRCTool.h.
        static void ParseHeader(out List<CDecl> functions, out List<CDecl> typedefs, out List<string> globals)
        {
            string text = File.ReadAllText(Path.Combine(source, "include/LumoMRCTool.h"));
            text = Regex.Replace(text, @"/\*[\s\S]*?\*/", " ");
            text = Regex.Replace(text, @"^\s*#.*$", " ", RegexOptions.Multiline);
            text = text.Replace("extern \"C\" {", " ");
            text = Regex.Replace(text, @"\s+", " ");
            functions = new List<CDecl>();
            typedefs = new List<CDecl>();
            globals = new List<string>();
            foreach (string raw in text.Split(';'))
            {
                string s = raw.Replace("}", " ").Trim();
                if (s.Length == 0) continue;
                Match m = Regex.Match(s, @"^typedef (.+?)\(\*(\w+)\)\((.*)\)$");
                if (m.Success)
                {
                    typedefs.Add(new CDecl {Return = StripName(m.Groups[1].Value + " x"), Name = m.Groups[2].Value,
                                            Params = ParamList(m.Groups[3].Value)});
                    continue;
                }
                m = Regex.Match(s, @"^extern .*?(\w+)$");
                if (m.Success)
                {
                    globals.Add(m.Groups[1].Value);
                    continue;
                }
                m = Regex.Match(s, @"^(.+?)\b(\w+) ?\((.*)\)$");
                if (!m.Success) throw new CheckFailed("cannot read the header's declaration: " + s);
                functions.Add(new CDecl {Return = StripName(m.Groups[1].Value + " x"), Name = m.Groups[2].Value,
                                         Params = ParamList(m.Groups[3].Value)});
            }
        }

        static List<string> MapSymbols()
        {
            string text = File.ReadAllText(Path.Combine(source, "cmake/exports.map"));
            text = Regex.Replace(text, @"/\*[\s\S]*?\*/", " ");
            int global = text.IndexOf("global:", StringComparison.Ordinal);
            int local = text.IndexOf("local:", StringComparison.Ordinal);
            return text.Substring(global + 7, local - global - 7)
                .Split(';')
                .Select(s => s.Trim())
                .Where(s => s.Length > 0)
                .ToList();
        }

        static bool IsI1(ICustomAttributeProvider p)
        {
            foreach (object a in p.GetCustomAttributes(typeof(MarshalAsAttribute), false))
                if (((MarshalAsAttribute)a).Value == UnmanagedType.I1) return true;
            return false;
        }

        // What the C type `c` must be in C#; "" when it fits, else why not.
        static string Mismatch(string c, Type t, ICustomAttributeProvider marshal, bool isReturn, bool isOut,
                               HashSet<string> callbackTypes)
        {
            switch (c)
            {
                case "void": return t == typeof(void) ? "" : "void expected";
                case "bool":
                    if (t != typeof(bool)) return "bool expected";
                    return IsI1(marshal) ? "" : "a C bool is 1 byte: MarshalAs(UnmanagedType.I1) missing";
                case "float":
                case "jfloat": return t == typeof(float) ? "" : "float expected";
                case "int":
                case "int32_t":
                case "jint": return t == typeof(int) ? "" : "int expected";
                case "const char*":
                    if (isReturn) return t == typeof(IntPtr) ? "" : "IntPtr expected: the text belongs to the library";
                    return t == typeof(string) ? "" : "string expected";
                case "float*": return t == typeof(float[]) && isOut ? "" : "[Out] float[] expected";
                case "uint8_t*": return t == typeof(byte[]) && isOut ? "" : "[Out] byte[] expected";
                case "void*":
                case "jobject":
                case "JNIEnv*":
                case "JavaVM*": return t == typeof(IntPtr) ? "" : "IntPtr expected";
            }
            if (callbackTypes.Contains(c))
            {
                if (isReturn) return t == typeof(IntPtr) ? "" : "IntPtr expected for a returned function pointer";
                return t.Name == c ? "" : "delegate " + c + " expected";
            }
            return "no C# type known for " + c;
        }

        static void BindingsMatchTheHeader()
        {
            List<CDecl> functions, typedefs;
            List<string> globals;
            ParseHeader(out functions, out typedefs, out globals);
            var headerNames = new HashSet<string>(functions.Select(f => f.Name).Concat(globals));
            var mapNames = new HashSet<string>(MapSymbols());
            Check.That(headerNames.SetEquals(mapNames), "header and exports.map differ: " +
                                                            string.Join(" ", headerNames.Except(mapNames)) + " / " +
                                                            string.Join(" ", mapNames.Except(headerNames)));
            Check.Equal(2, globals.Count, "data globals in the header");
            var callbackTypes = new HashSet<string>(typedefs.Select(t => t.Name));
            var problems = new List<string>();

            var imports = new Dictionary<string, MethodInfo>();
            const BindingFlags all = BindingFlags.Static | BindingFlags.Public | BindingFlags.NonPublic;
            foreach (MethodInfo m in Native.GetMethods(all))
            {
                var dll = (DllImportAttribute)Attribute.GetCustomAttribute(m, typeof(DllImportAttribute));
                if (dll == null) continue;
                string entry = string.IsNullOrEmpty(dll.EntryPoint) ? m.Name : dll.EntryPoint;
                if (dll.Value != "LumoMRCTool") problems.Add(entry + ": imported from " + dll.Value);
                if (dll.CallingConvention != CallingConvention.Cdecl) problems.Add(entry + ": not Cdecl");
                if (imports.ContainsKey(entry)) problems.Add(entry + ": imported twice");
                imports[entry] = m;
            }
            var functionNames = new HashSet<string>(functions.Select(f => f.Name));
            foreach (string missing in functionNames.Except(imports.Keys)) problems.Add(missing + ": not bound");
            foreach (string extra in imports.Keys.Except(functionNames)) problems.Add(extra + ": not in the header");

            foreach (CDecl f in functions)
            {
                MethodInfo m;
                if (!imports.TryGetValue(f.Name, out m)) continue;
                ParameterInfo[] ps = m.GetParameters();
                if (ps.Length != f.Params.Count)
                {
                    problems.Add(f.Name + ": " + ps.Length + " parameters, the header has " + f.Params.Count);
                    continue;
                }
                string why = Mismatch(f.Return, m.ReturnType, m.ReturnParameter, true, false, callbackTypes);
                if (why != "") problems.Add(f.Name + " returns " + f.Return + ": " + why);
                for (int i = 0; i < ps.Length; ++i)
                {
                    why = Mismatch(f.Params[i], ps[i].ParameterType, ps[i], false, ps[i].IsOut, callbackTypes);
                    if (why != "") problems.Add(f.Name + " parameter " + i + " (" + f.Params[i] + "): " + why);
                }
            }

            // A callback type that scripts hand to the library needs its
            // delegate; one the library only hands out (the render-event
            // function) must have none: the engine calls the library's own
            // function on its render thread, where no managed code may run.
            var handedIn = new HashSet<string>(functions.SelectMany(f => f.Params));
            foreach (CDecl t in typedefs)
            {
                Type d = Native.GetNestedType(t.Name);
                if (!handedIn.Contains(t.Name))
                {
                    if (d != null) problems.Add(t.Name + ": a delegate for a function the library only returns");
                    continue;
                }
                if (d == null || !typeof(Delegate).IsAssignableFrom(d))
                {
                    problems.Add(t.Name + ": no delegate type");
                    continue;
                }
                var ufp = (UnmanagedFunctionPointerAttribute)Attribute.GetCustomAttribute(
                    d, typeof(UnmanagedFunctionPointerAttribute));
                if (ufp == null || ufp.CallingConvention != CallingConvention.Cdecl)
                    problems.Add(t.Name + ": not an UnmanagedFunctionPointer(Cdecl) delegate");
                MethodInfo invoke = d.GetMethod("Invoke");
                ParameterInfo[] ps = invoke.GetParameters();
                if (ps.Length != t.Params.Count)
                {
                    problems.Add(t.Name + ": " + ps.Length + " parameters, the header has " + t.Params.Count);
                    continue;
                }
                string why = Mismatch(t.Return, invoke.ReturnType, invoke.ReturnParameter, true, false, callbackTypes);
                if (why != "") problems.Add(t.Name + " returns: " + why);
                for (int i = 0; i < ps.Length; ++i)
                {
                    why = Mismatch(t.Params[i], ps[i].ParameterType, ps[i], false, false, callbackTypes);
                    if (why != "") problems.Add(t.Name + " parameter " + i + ": " + why);
                }
            }
            Check.That(problems.Count == 0, string.Join("; ", problems));
            Check.Equal(30, imports.Count, "bound exports");
        }

        static void CallbacksAreMarkedForIl2cpp()
        {
            var delegates = new HashSet<Type>(Native.GetNestedTypes().Where(t => typeof(Delegate).IsAssignableFrom(t)));
            var covered = new HashSet<Type>();
            var problems = new List<string>();
            foreach (Type type in Native.Assembly.GetTypes())
            {
                foreach (MethodInfo m in type.GetMethods(BindingFlags.Static | BindingFlags.Instance |
                                                         BindingFlags.Public | BindingFlags.NonPublic |
                                                         BindingFlags.DeclaredOnly))
                {
                    var mark = (AOT.MonoPInvokeCallbackAttribute)Attribute.GetCustomAttribute(
                        m, typeof(AOT.MonoPInvokeCallbackAttribute));
                    bool looksLikeCallback = delegates.Any(d => SameSignature(d.GetMethod("Invoke"), m));
                    if (mark == null)
                    {
                        // Every private static method shaped like a callback is one in
                        // the bindings' assembly (public ones are the API).
                        if (m.IsStatic && !m.IsPublic && looksLikeCallback && !m.IsSpecialName)
                            problems.Add(type.Name + "." + m.Name + ": callback without MonoPInvokeCallback");
                        continue;
                    }
                    if (!m.IsStatic) problems.Add(m.Name + ": marked but not static");
                    if (!delegates.Contains(mark.Type) || !SameSignature(mark.Type.GetMethod("Invoke"), m))
                        problems.Add(m.Name + ": marked with a delegate type of another signature");
                    else
                        covered.Add(mark.Type);
                }
            }
            foreach (Type d in delegates.Except(covered)) problems.Add(d.Name + ": no marked static method");
            Check.That(problems.Count == 0, string.Join("; ", problems));
        }

        static bool SameSignature(MethodInfo a, MethodInfo b)
        {
            if (a.ReturnType != b.ReturnType) return false;
            Type[] pa = a.GetParameters().Select(p => p.ParameterType).ToArray();
            Type[] pb = b.GetParameters().Select(p => p.ParameterType).ToArray();
            return pa.SequenceEqual(pb);
        }

        static void PackageCarriesTheLibraryVersion()
        {
            string package = File.ReadAllText(Path.Combine(source, "unity/package.json"));
            Check.Equal("com.lumo.mrctool", JsonString(package, "name"), "package name");
            Check.Equal(version, JsonString(package, "version"), "package version against CMake's project()");
            // The newest section of the changelog is the version the package carries.
            string changelog = File.ReadAllText(Path.Combine(source, "unity/CHANGELOG.md"));
            Match newest = Regex.Match(changelog, @"^## \[([^\]]+)\]", RegexOptions.Multiline);
            Check.Equal(version, newest.Success ? newest.Groups[1].Value : "", "the CHANGELOG's newest section");
            Check.That(JsonString(package, "displayName").Length > 0, "displayName");
            Check.That(Regex.IsMatch(JsonString(package, "unity"), @"^\d{4}\.\d+$"), "minimum Unity version");
        }

        // Unity's package manager imports every file and folder of a package
        // through its .meta (hidden names and folders ending in "~" excepted).
        static void PackageLayout()
        {
            string root = Path.Combine(source, "unity");
            var problems = new List<string>();
            var guids = new Dictionary<string, string>();
            var pending = new Stack<string>();
            pending.Push(root);
            while (pending.Count > 0)
            {
                string dir = pending.Pop();
                foreach (string entry in Directory.GetFileSystemEntries(dir))
                {
                    string name = Path.GetFileName(entry);
                    if (name.StartsWith(".") || name.EndsWith("~")) continue;
                    if (Directory.Exists(entry)) pending.Push(entry);
                    if (name.EndsWith(".meta"))
                    {
                        string asset = entry.Substring(0, entry.Length - 5);
                        if (!File.Exists(asset) && !Directory.Exists(asset) && name != "libLumoMRCTool.so.meta")
                            problems.Add(name + " has no asset");
                        continue;
                    }
                    string meta = entry + ".meta";
                    Match guid = File.Exists(meta) ? Regex.Match(File.ReadAllText(meta), @"^guid: ([0-9a-f]{32})$",
                                                                 RegexOptions.Multiline)
                                                   : Match.Empty;
                    if (!guid.Success)
                    {
                        problems.Add(entry.Substring(root.Length + 1) + ": no .meta with a guid");
                        continue;
                    }
                    string other;
                    if (guids.TryGetValue(guid.Groups[1].Value, out other))
                        problems.Add(name + " shares a guid with " + other);
                    guids[guid.Groups[1].Value] = name;
                }
            }
            string plugin = File.ReadAllText(Path.Combine(root, "Plugins/Android/arm64-v8a/libLumoMRCTool.so.meta"));
            if (!Regex.IsMatch(plugin, @"Android: Android\s+second:\s+enabled: 1\s+settings:\s+CPU: ARM64"))
                problems.Add("the library is not imported for Android ARM64");
            if (!Regex.IsMatch(plugin, @"Editor: Editor\s+second:\s+enabled: 0"))
                problems.Add("the library is imported for the Editor");
            // Unity's build merges the manifest of an Android library folder
            // (an .androidlib imported for Android, flagged as a library) into
            // the application's.
            string androidlib = Path.Combine(root, "Plugins/Android/LumoMRCTool.androidlib");
            if (!Regex.IsMatch(File.ReadAllText(androidlib + ".meta"),
                               @"PluginImporter:[\s\S]*Android: Android\s+second:\s+enabled: 1"))
                problems.Add("the Android library folder is not imported for Android");
            if (!File.ReadAllText(Path.Combine(androidlib, "project.properties")).Contains("android.library=true"))
                problems.Add("project.properties does not say android.library=true");
            var manifest = new System.Xml.XmlDocument();
            manifest.Load(Path.Combine(androidlib, "AndroidManifest.xml"));
            const string AndroidNs = "http://schemas.android.com/apk/res/android";
            var permissions = new HashSet<string>();
            foreach (System.Xml.XmlElement e in manifest.GetElementsByTagName("uses-permission"))
                permissions.Add(e.GetAttribute("name", AndroidNs));
            foreach (string needed in new[] {"INTERNET", "ACCESS_NETWORK_STATE", "ACCESS_WIFI_STATE",
                                             "WRITE_EXTERNAL_STORAGE"})
                if (!permissions.Contains("android.permission." + needed))
                    problems.Add("the manifest does not ask for " + needed);
            // A restricted permission that stores refuse for most applications:
            // the library does without it (the application's own folder).
            if (permissions.Contains("android.permission.MANAGE_EXTERNAL_STORAGE"))
                problems.Add("the manifest asks for MANAGE_EXTERNAL_STORAGE");
            // Android Gradle Plugin 8 refuses a library's package in its manifest
            // and wants the namespace in the library's build.gradle.
            if (manifest.DocumentElement.HasAttribute("package"))
                problems.Add("the manifest sets package=");
            string gradle = Path.Combine(androidlib, "build.gradle");
            const string Namespace = @"^\s*namespace\s*[=(]?\s*['""][a-z][\w.]*['""]";
            if (!File.Exists(gradle) || !Regex.IsMatch(File.ReadAllText(gradle), Namespace, RegexOptions.Multiline))
                problems.Add("no build.gradle that declares the namespace");
            foreach (string notice in new[] {"LICENSE.md", "Third Party Notices.md"})
                if (!File.Exists(Path.Combine(root, notice))) problems.Add(notice + " missing");
            string asmdef = File.ReadAllText(Path.Combine(root, "Runtime/Lumo.MRCTool.asmdef"));
            if (JsonString(asmdef, "name") != Native.Assembly.GetName().Name)
                problems.Add("the assembly definition's name is not the bindings' assembly");
            Check.That(problems.Count == 0, string.Join("; ", problems));
        }

        static string JsonString(string json, string key)
        {
            Match m = Regex.Match(json, "\"" + key + "\"\\s*:\\s*\"([^\"]*)\"");
            return m.Success ? m.Groups[1].Value : "";
        }

        static void ConfigPathsMatch()
        {
            LumoMRCToolNative.GetCameraFov();  // loads the library
            IntPtr library = Host.dlopen("libLumoMRCTool.so", Host.RTLD_NOW);
            Check.That(library != IntPtr.Zero, "dlopen of the loaded library");
            foreach (var pair in new[] {
                         new KeyValuePair<string, string>("CONFIG_PATH", LumoMRCToolNative.ConfigPath),
                         new KeyValuePair<string, string>("CONFIG_FOLDER_PATH", LumoMRCToolNative.ConfigFolderPath)})
            {
                IntPtr symbol = Host.dlsym(library, pair.Key);
                Check.That(symbol != IntPtr.Zero, pair.Key + " exported");
                Check.Equal(pair.Value, Marshal.PtrToStringAnsi(Marshal.ReadIntPtr(symbol)), pair.Key);
            }
        }

        static void JniOnLoadWithoutAVm()
        {
            Check.Equal(LumoMRCToolNative.JniVersion16, LumoMRCToolNative.JNI_OnLoad(IntPtr.Zero, IntPtr.Zero),
                        "JNI_OnLoad");
            Check.Equal(1, LogCapture.Count("LumoJavaPlugin::InitEnv", LogCapture.Info),
                        "InitEnv line" + LogCapture.Dump());
            Check.Equal(1, LogCapture.Count("LumoJavaPlugin no Java VM!", LogCapture.Error), "no VM line");
        }

        // ---- configuration and pose ---------------------------------------------------

        static string ConfigFile { get { return Path.Combine(storage, "LumoConfig/mrc_config.json"); } }

        static string Json(float f) { return ((double)f).ToString("R", CultureInfo.InvariantCulture); }

        // A configuration file holding exactly these floats.
        static void WriteConfig(float[] p, float[] q, float yaw, float pitch, float[] offset, float fov, int width,
                                int height)
        {
            Directory.CreateDirectory(Path.GetDirectoryName(ConfigFile));
            string text = "{\"fov\":" + Json(fov) + ",\"height\":" + height + ",\"offsetX\":" + Json(offset[0]) +
                          ",\"offsetY\":" + Json(offset[1]) + ",\"offsetZ\":" + Json(offset[2]) +
                          ",\"pitch\":" + Json(pitch) + ",\"posX\":" + Json(p[0]) + ",\"posY\":" + Json(p[1]) +
                          ",\"posZ\":" + Json(p[2]) + ",\"rotW\":" + Json(q[3]) + ",\"rotX\":" + Json(q[0]) +
                          ",\"rotY\":" + Json(q[1]) + ",\"rotZ\":" + Json(q[2]) + ",\"width\":" + width +
                          ",\"yaw\":" + Json(yaw) + "}\n";
            File.WriteAllText(ConfigFile, text);
        }

        static readonly float[] Origin = {0, 0, 0};
        static readonly float[] Identity = {0, 0, 0, 1};

        static void SetupLoadsTheConfiguration()
        {
            WriteConfig(new float[] {1, 2, 3}, Identity, 0, 0, Origin, 47.5f, 1080, 1920);
            LumoMRCToolNative.SetupMRCTool(IntPtr.Zero);
            Check.Equal(1, LogCapture.WithPrefix("SetupMRCTool: ").Count, "setup line" + LogCapture.Dump());
            Check.Equal(1, LogCapture.WithPrefix("LumoToolsVersion=" + version + ", ").Count,
                        "version line names the package's version");
            Check.Equal(1, LogCapture.WithPrefix("LumoConfig Load Ok! 1.000000 2.000000 3.000000").Count, "load line");
            Check.Equal(47.5f, LumoMRCToolNative.GetCameraFov(), "GetCameraFov");
            MrcSize render = LumoMRCTool.RenderSize;
            Check.Equal(1080f, render.width, "render width");
            Check.Equal(1920f, render.height, "render height");
        }

        // Rows of test/camera_pose_test.cpp: application frame, recorded pose,
        // calibration, platform, and its six-digit expectation (null: the
        // converted pose itself, known only from the reference).
        sealed class PoseRow
        {
            public string Name;
            public float[] T = Origin, R = Identity, P, Q;
            public float Yaw, Pitch;
            public float[] Offset = Origin;
            public int Platform;
            public double[] OutP, OutQ;
        }

        static readonly PoseRow[] PoseRows = {
            new PoseRow {Name = "worked row 1", P = new float[] {1, 2, 3}, Q = Identity, Platform = 1,
                         OutP = new[] {1, 2, 3.04}, OutQ = new[] {0, 1, 0, -4.371139e-8}},
            new PoseRow {Name = "worked row 2", P = new float[] {1, 2, 3}, Q = Identity, Yaw = 90,
                         Offset = new[] {0.1f, 0, 0}, Platform = 1, OutP = new[] {1, 2, 3.14},
                         OutQ = new[] {0, 0.707107, 0, -0.707107}},
            new PoseRow {Name = "worked row 3", P = new float[] {1, 2, 3}, Q = Identity, Pitch = 90,
                         Offset = new[] {0, 0.1f, 0}, Platform = 1, OutP = new[] {1, 2, 2.94},
                         OutQ = new[] {-3.09086e-8, 0.707107, -0.707107, -3.09086e-8}},
            new PoseRow {Name = "worked row 4", P = new float[] {0, 0, 0}, Q = new[] {0, 0.258819f, 0, 0.965926f},
                         Platform = 1, OutP = new[] {0.02, 0, 0.034641}, OutQ = new[] {0, 0.965926, 0, -0.258819}},
            new PoseRow {Name = "yaw then pitch", P = new float[] {1, 2, 3}, Q = Identity, Yaw = 90, Pitch = 90,
                         Offset = new[] {0.1f, 0.2f, 0.3f}, Platform = 1, OutP = new[] {0.8, 1.7, 3.14},
                         OutQ = new[] {-0.5, 0.5, -0.5, -0.5}},
            new PoseRow {Name = "short heading of a tilted pose", P = new float[] {0, 0, 0},
                         Q = new[] {0.5f, 0.5f, 0.5f, 0.5f}, Offset = new float[] {0, 0, 1}, Platform = 1,
                         OutP = new[] {-0.48, 0, 0.52}, OutQ = new[] {0, 0.5, 0, -0.5}},
            OtherPlatform(0), OtherPlatform(2), OtherPlatform(-1), OtherPlatform(100),
            new PoseRow {Name = "application frame, platform 0", T = new float[] {10, 0, 0},
                         R = new[] {0, 0.70710677f, 0, 0.70710677f}, P = new float[] {1, 2, 3}, Q = Identity,
                         Offset = new[] {0, 0, 0.5f}, Platform = 0, OutP = new double[] {13, 2, -1},
                         OutQ = new[] {0, 0.707107, 0, 0.707107}},
            new PoseRow {Name = "application frame, platform 1", T = new float[] {10, 0, 0},
                         R = new[] {0, 0.70710677f, 0, 0.70710677f}, P = new float[] {1, 2, 3}, Q = Identity,
                         Offset = new[] {0, 0, 0.5f}, Platform = 1, OutP = new[] {12.54, 2, -1},
                         OutQ = new[] {0, 0.707107, 0, -0.707107}},
        };

        static PoseRow OtherPlatform(int platform)
        {
            return new PoseRow {Name = "platform " + platform + " returns the converted pose",
                                T = new[] {-4, 0.5f, 7}, R = new[] {0.1825742f, 0.3651484f, 0.5477226f, 0.7302967f},
                                P = new[] {1.25f, -2.5f, 3.75f}, Q = new[] {0.2f, -0.4f, 0.1f, 0.8888194f},
                                Yaw = 30, Pitch = 20, Offset = new[] {0.1f, 0.2f, 0.3f}, Platform = platform};
        }

        static string ReferenceLine(PoseRow r)
        {
            var words = new List<string>();
            foreach (float[] part in new[] {r.T, r.R, r.P, r.Q, new[] {r.Yaw, r.Pitch}, r.Offset})
                foreach (float f in part) words.Add(Check.Bits(f).ToString("x8"));
            words.Add(r.Platform.ToString(CultureInfo.InvariantCulture));
            return string.Join(" ", words);
        }

        // What GetCameraPose gives a C++ caller for these rows, as float bits.
        static List<uint[]> ReferencePoses(IList<PoseRow> rows)
        {
            var input = new StringBuilder();
            foreach (PoseRow r in rows) input.Append(ReferenceLine(r)).Append('\n');
            Peer.Result result = Peer.RunProcess(poseReference, "", input.ToString(), TimeSpan.FromSeconds(60));
            Check.Equal(0, result.ExitCode, "pose reference exit status (" + result.Output + ")");
            var poses = new List<uint[]>();
            foreach (string line in result.Output.Split(new[] {'\n'}, StringSplitOptions.RemoveEmptyEntries))
                poses.Add(line.Split(' ').Select(w => uint.Parse(w, NumberStyles.HexNumber)).ToArray());
            Check.Equal(rows.Count, poses.Count, "reference rows");
            return poses;
        }

        static string Compare(uint[] reference, float[] p, float[] q, PoseRow row)
        {
            var got = p.Concat(q).ToArray();
            var problems = new List<string>();
            for (int i = 0; i < 7; ++i)
            {
                if (Check.Bits(got[i]) != reference[i])
                    problems.Add((i < 3 ? "position " + i : "orientation " + "xyzw"[i - 3]) + " is " +
                                 Check.Show(got[i]) + " (0x" + Check.Bits(got[i]).ToString("x8") + "), C++ 0x" +
                                 reference[i].ToString("x8"));
                double[] expected = i < 3 ? row.OutP : row.OutQ;
                if (expected != null && !Check.SixDigits(got[i], expected[i < 3 ? i : i - 3]))
                    problems.Add("value " + i + " is " + Check.Show(got[i]) + ", six digits " +
                                 expected[i < 3 ? i : i - 3]);
            }
            return problems.Count == 0 ? "" : row.Name + ": " + string.Join(", ", problems);
        }

        static void PoseTableBitForBit()
        {
            List<uint[]> reference = ReferencePoses(PoseRows);
            var problems = new List<string>();
            for (int i = 0; i < PoseRows.Length; ++i)
            {
                PoseRow r = PoseRows[i];
                // The record reaches the library as an application's would: from
                // the configuration file that SetupMRCTool loads.
                WriteConfig(r.P, r.Q, r.Yaw, r.Pitch, r.Offset, 60, 720, 1280);
                LumoMRCToolNative.SetupMRCTool(IntPtr.Zero);
                Host.LVRSim_SetAppFrame(r.T, r.R);
                int conversions = Host.LVRSim_CallCount("LVR_ConvertGlobalPoint");
                var p = new float[3];
                var q = new float[4];
                LumoMRCToolNative.GetCameraPose(p, q, r.Platform);
                if (Host.LVRSim_CallCount("LVR_ConvertGlobalPoint") != conversions + 1)
                    problems.Add(r.Name + ": not converted once");
                string why = Compare(reference[i], p, q, r);
                if (why != "") problems.Add(why);
                // The thin layer gives the same floats.
                MrcPose pose = LumoMRCTool.GetCameraPose(r.Platform);
                if (Check.Bits(pose.position.z) != Check.Bits(p[2]) || Check.Bits(pose.rotation.w) != Check.Bits(q[3]))
                    problems.Add(r.Name + ": LumoMRCTool.GetCameraPose differs");
            }
            Host.LVRSim_SetAppFrame(Origin, Identity);
            Check.That(problems.Count == 0, string.Join("; ", problems));
        }

        static void SetCameraPoseTakesTheTrackedPose()
        {
            // From camera_pose_test: a calibration, then SetCameraPose on a pose
            // with a heading: only the half turn and the forward shift remain.
            WriteConfig(Origin, Identity, 45, 30, new float[] {1, 1, 1}, 60, 720, 1280);
            LumoMRCToolNative.SetupMRCTool(IntPtr.Zero);
            float[] pos = {0.5f, 1.5f, -2};
            float[] heading = {0, 0.258819f, 0, 0.965926f};
            Host.LVRSim_SetGlobalPoint(pos, heading);
            int reads = Host.LVRSim_CallCount("LVR_GetGlobalPoint");
            LumoMRCToolNative.SetCameraPose();
            Check.Equal(reads + 1, Host.LVRSim_CallCount("LVR_GetGlobalPoint"), "tracked pose read once");
            var row = new PoseRow {Name = "after SetCameraPose", P = pos, Q = heading, Platform = 1,
                                   OutP = new[] {0.52, 1.5, -1.965359}, OutQ = new[] {0, 0.965926, 0, -0.258819}};
            uint[] reference = ReferencePoses(new[] {row})[0];
            var p = new float[3];
            var q = new float[4];
            LumoMRCToolNative.GetCameraPose(p, q, 1);
            string why = Compare(reference, p, q, row);
            Check.That(why == "", why);
        }

        static void OutArraysAndLengths()
        {
            const float Sentinel = 12345.5f;
            var p = Enumerable.Repeat(Sentinel, 5).ToArray();
            var q = Enumerable.Repeat(Sentinel, 6).ToArray();
            LumoMRCToolNative.GetCameraPose(p, q, 0);
            Check.That(p.Take(3).All(v => v != Sentinel) && p.Skip(3).All(v => v == Sentinel), "position: 3 floats");
            Check.That(q.Take(4).All(v => v != Sentinel) && q.Skip(4).All(v => v == Sentinel), "orientation: 4 floats");
            var sizes = new Action<float[]>[] {LumoMRCToolNative.GetRenderSize, LumoMRCToolNative.GetTextureSize};
            foreach (var get in sizes)
            {
                var size = Enumerable.Repeat(Sentinel, 4).ToArray();
                get(size);
                Check.That(size.Take(2).All(v => v != Sentinel) && size.Skip(2).All(v => v == Sentinel),
                           get.Method.Name + ": 2 floats");
            }
            // Short arrays never reach the library, which would write past them.
            var refused = new Action[] {
                () => LumoMRCToolNative.GetCameraPose(new float[2], new float[4], 1),
                () => LumoMRCToolNative.GetCameraPose(new float[3], new float[3], 1),
                () => LumoMRCToolNative.GetRenderSize(new float[1]),
                () => LumoMRCToolNative.GetTextureSize(null),
                () => LumoMRCToolNative.GetFrontCullColor(new byte[3]),
            };
            for (int i = 0; i < refused.Length; ++i)
            {
                bool threw = false;
                try
                {
                    refused[i]();
                }
                catch (ArgumentException)
                {
                    threw = true;
                }
                Check.That(threw, "short array " + i + " refused");
            }
        }

        static bool WaitForFile(string path, string content, TimeSpan timeout)
        {
            return Check.Eventually(() => File.Exists(path) && File.ReadAllText(path) == content, timeout);
        }

        static void PosOffsetSavesTheFile()
        {
            // test/pos_offset_test.cpp, SavedFileBytes.
            Host.LVRSim_SetGlobalPoint(new[] {0.5f, 1.5f, -2}, Identity);
            LumoMRCToolNative.SetCameraPose();
            LumoMRCToolNative.UpdateCameraInfo(60, 12.5f);
            LumoMRCToolNative.UpdateScreenSize(1080, 1920);
            Check.Equal(60f, LumoMRCToolNative.GetCameraFov(), "fov");
            MrcSize texture = LumoMRCTool.TextureSize;
            Check.Equal(540f, texture.width, "texture width (half the screen)");
            Check.Equal(960f, texture.height, "texture height");
            MrcSize render = LumoMRCTool.RenderSize;
            Check.Equal(1080f, render.width, "render width");
            Check.Equal(1920f, render.height, "render height");

            LumoMRCToolNative.UpdatePosOffset(0, 0);
            const string ZeroShift =
                "{\"fov\":60.0,\"height\":1920,\"offsetX\":0.0,\"offsetY\":-0.0,\"offsetZ\":0.0,\"pitch\":12.5," +
                "\"posX\":0.5,\"posY\":1.5,\"posZ\":-2.0,\"rotW\":1.0,\"rotX\":0.0,\"rotY\":0.0,\"rotZ\":0.0," +
                "\"width\":1080,\"yaw\":-0.0}\n";
            // The library writes the file on a thread of its own.
            Check.That(WaitForFile(ConfigFile, ZeroShift, TimeSpan.FromSeconds(10)),
                       "zero shift saved: " + (File.Exists(ConfigFile) ? File.ReadAllText(ConfigFile) : "no file"));
            LumoMRCToolNative.UpdatePosOffset(0.1f, 0.2f);
            const string Shifted =
                "{\"fov\":60.0,\"height\":1920,\"offsetX\":0.0,\"offsetY\":-0.34641015529632568,\"offsetZ\":0.0," +
                "\"pitch\":12.5,\"posX\":0.5,\"posY\":1.5,\"posZ\":-2.0,\"rotW\":1.0,\"rotX\":0.0,\"rotY\":0.0," +
                "\"rotZ\":0.0,\"width\":1080,\"yaw\":-3.7162501811981201}\n";
            Check.That(WaitForFile(ConfigFile, Shifted, TimeSpan.FromSeconds(10)),
                       "shift saved: " + File.ReadAllText(ConfigFile));
            const string Result = "UpdatePosOffset result:1.500000, 0.974279  1.732051, 0.000000  -0.346410  -3.716250";
            Check.Equal(1, LogCapture.Count(Result, LogCapture.Info), "result line" + LogCapture.Dump());
        }

        // ---- host bridge ---------------------------------------------------------------

        static void CheckCanMrcFollowsTheProperty()
        {
            var table = new[] {
                new KeyValuePair<string, bool>("0", true), new KeyValuePair<string, bool>("1", false),
                new KeyValuePair<string, bool>("2", false), new KeyValuePair<string, bool>("4", true),
                new KeyValuePair<string, bool>("5", false), new KeyValuePair<string, bool>("16", true),
                new KeyValuePair<string, bool>(null, true),  // unset reads as 0
            };
            // Debian's Mono takes a bool result from the low byte whatever its
            // MarshalAs says (a C function returning 0x10000 reads false as I1,
            // as Bool and unmarked), so calling the binding cannot tell I1 from
            // the 4-byte default. IL2CPP and .NET read a 4-byte BOOL: the
            // second check reads the library's whole return register and takes
            // it as the binding's declaration tells such a runtime to. The
            // library's false leaves EAX's upper bytes set (0x00010000 for "1",
            // "2" and "5" in today's build), so an unmarked binding reads true.
            IntPtr library = Host.dlopen("libLumoMRCTool.so", Host.RTLD_NOW);
            IntPtr function = Host.dlsym(library, "CheckCanMRC");
            Check.That(function != IntPtr.Zero, "CheckCanMRC's address");
            bool oneByte = IsI1(Native.GetMethod("CheckCanMRC").ReturnParameter);
            foreach (var row in table)
            {
                Host.HostDevice_SetProperty("sys.lumo.presentation.on", row.Key);
                Check.Equal(row.Value, LumoMRCToolNative.CheckCanMRC(), "CheckCanMRC with " + Check.Show(row.Key));
                Check.Equal(row.Value, LumoMRCTool.CanCapture, "CanCapture with " + Check.Show(row.Key));
                uint register = Host.LumoTest_ReturnRegister(function);
                bool read = oneByte ? (register & 0xFF) != 0 : register != 0;
                Check.Equal(row.Value, read, "CheckCanMRC with " + Check.Show(row.Key) + " as the binding declares it " +
                                                 "(" + (oneByte ? "1 byte" : "4 bytes") + " of 0x" +
                                                 register.ToString("x8") + ")");
            }
        }

        static void OnMrcPauseCarriesTheBool()
        {
            foreach (bool paused in new[] {true, false, true})
            {
                LogCapture.Clear();
                LumoMRCTool.Pause(paused);
                Check.Equal(1, LogCapture.Count("OnMRCPause: " + (paused ? 1 : 0), LogCapture.Info),
                            "pause line for " + paused + LogCapture.Dump());
                // Pausing switches recording off.
                Check.Equal(1, LogCapture.Count("LumoJavaPlugin::EnableMRC " + (paused ? 0 : 1), LogCapture.Info),
                            "EnableMRC line for " + paused);
            }
        }

        static void StartMrcServiceFlag()
        {
            int[][] sizes = {new[] {1280, 720, 0}, new[] {720, 1280, 1}, new[] {1000, 1000, 1}};
            foreach (int[] s in sizes)
            {
                LumoMRCToolNative.UpdateScreenSize(s[0], s[1]);
                LogCapture.Clear();
                LumoMRCToolNative.StartMrcService();
                Check.Equal(1, LogCapture.Count("LumoJavaPlugin::StartMrcService:" + s[2], LogCapture.Info),
                            s[0] + " x " + s[1] + LogCapture.Dump());
            }
        }

        static void GetLocalIpManyTimes()
        {
            string text = LumoMRCTool.LocalIp;
            List<LogLine> found = LogCapture.WithPrefix("wlan0 IP Address ");
            string expected = found.Count == 0 ? "" : found[0].Text.Substring(17).TrimEnd('\n');
            Check.Equal(expected, text, "the address the library logged");
            Check.Equal(1, LogCapture.Count("GetLocalIp Start", LogCapture.Info), "start line");

            LogCapture.Record(false);
            for (int i = 0; i < 10000; ++i) Marshal.PtrToStringAnsi(LumoMRCToolNative.GetLocalIp());  // warm up
            GC.Collect();
            GC.WaitForPendingFinalizers();
            long rssBefore = Host.StatusKb("VmRSS");
            long mallocBefore = Host.MallocInUse();
            bool same = true;
            for (int i = 0; i < 10000; ++i)
            {
                IntPtr p = LumoMRCToolNative.GetLocalIp();
                same &= p != IntPtr.Zero && Marshal.PtrToStringAnsi(p) == text;
            }
            GC.Collect();
            GC.WaitForPendingFinalizers();
            long rssAfter = Host.StatusKb("VmRSS");
            long mallocAfter = Host.MallocInUse();
            LogCapture.Record(true);
            Console.WriteLine("      GetLocalIp x 10000: RSS " + rssBefore + " -> " + rssAfter + " kB, malloc in use " +
                              mallocBefore + " -> " + mallocAfter + " bytes");
            Check.That(same, "every call gave the same text");
            // A copy leaked per call (16 bytes and malloc's overhead) would show
            // as at least 160 kB here.
            Check.That(mallocAfter - mallocBefore < 16 * 1024,
                       "malloc in use grew by " + (mallocAfter - mallocBefore) + " bytes");
            Check.That(Host.UnderSanitizer || rssAfter - rssBefore < 1024,
                       "RSS grew by " + (rssAfter - rssBefore) + " kB");
        }

        static void FrontCullColorFillsFourBytes()
        {
            byte[] bytes = Enumerable.Repeat((byte)0xAA, 8).ToArray();
            LumoMRCToolNative.GetFrontCullColor(bytes);
            Check.Equal("22 255 39 0 170 170 170 170", string.Join(" ", bytes), "bytes");
            Check.Equal("22 255 39 0", string.Join(" ", LumoMRCTool.FrontCullColor), "FrontCullColor");
            Check.Equal(2, LogCapture.Count("GetFrontCullColor 22 255 39 0", LogCapture.Info), "a line a call");
        }

        // ---- callbacks -----------------------------------------------------------------

        static int recenters;
        static int recenterTid, recenterManagedId;
        static void OnRecentered()
        {
            recenterTid = Host.gettid();
            recenterManagedId = Thread.CurrentThread.ManagedThreadId;
            Interlocked.Increment(ref recenters);
        }

        static void Frames(int n)
        {
            for (int i = 0; i < n; ++i) LumoMRCToolNative.OnMRCUpdate(0.4f);
        }

        static void RecenterByPolling()
        {
            // Simulator version 100: the library polls the origin about once a
            // second of frame time.
            Host.LVRSim_SetVersion(100);
            LumoMRCTool.Recentered += OnRecentered;
            Forget();
            int reads = Host.LVRSim_CallCount("LVR_GetOriginAxis");
            Frames(3);  // the first poll takes the reference
            Check.Equal(reads + 1, Host.LVRSim_CallCount("LVR_GetOriginAxis"), "one poll in three frames of 0.4 s");
            Host.LVRSim_Recenter(30);
            Check.Equal(0, recenters, "nothing before the next poll");
            Frames(3);
            Check.Equal(1, recenters, "recentres seen by polling");
            Check.Equal(mainTid, recenterTid, "called on the main thread");
            Check.Equal(1, LogCapture.Count("OnRecenter", LogCapture.Info), "line");
        }

        static void RecenterByListener()
        {
            // Above version 140 the library registers the simulator's listener
            // at the next registration of a receiver.
            Host.LVRSim_SetVersion(150);
            LumoMRCTool.Recentered -= OnRecentered;
            LumoMRCTool.Recentered += OnRecentered;
            Check.Equal(1, Host.LVRSim_CallCount("LVR_RegisterBoundaryChangedCallback"), "listener registered");
            Forget();
            recenters = 0;
            Host.LVRSim_Recenter(15);
            // The simulator joins its thread before it returns.
            Check.Equal(1, recenters, "recentre reported before LVRSim_Recenter returned");
            Check.That(recenterTid != mainTid && recenterManagedId != mainManagedId,
                       "called on another thread than the main thread");
            // Joined, its thread may still be on its way out of the kernel (for
            // a moment longer under qemu-user, which tidies up after the join).
            Check.That(Check.Eventually(() => !Host.ThreadExists(recenterTid), TimeSpan.FromSeconds(30)),
                       "on the simulator's own thread, which has ended");
            Frames(6);
            Check.Equal(1, recenters, "no polling once the listener is used");
        }

        static float[] infoValues;
        static int infoTid;
        static void OnCaptureInfo(float[] values)
        {
            infoValues = values;
            infoTid = Host.gettid();
        }

        static void CaptureInfoRelay()
        {
            // The VM calls the native on a Java thread with its JNI environment;
            // the library uses neither, so a thread of ours calls it with none.
            // The same path from a real VM: test/capture_info_relay_test.cpp.
            float[] sent = {1.5f, -2.25f, 3, 0.125f, 1e-7f, -0f, 720};
            LumoMRCTool.CaptureInfoChanged += OnCaptureInfo;
            Forget();
            int callerTid = 0;
            var java = new Thread(() => {
                callerTid = Host.gettid();
                LumoMRCToolNative.Java_com_lumo_mrctool_MRCManager_onMRCInfoChanged(
                    IntPtr.Zero, IntPtr.Zero, sent[0], sent[1], sent[2], sent[3], sent[4], sent[5], sent[6]);
            });
            java.Start();
            java.Join();
            Check.That(infoValues != null, "capture info reported");
            Check.Equal(string.Join(" ", sent.Select(f => Check.Bits(f).ToString("x8"))),
                        string.Join(" ", infoValues.Select(f => Check.Bits(f).ToString("x8"))), "the seven floats");
            Check.Equal(callerTid, infoTid, "on the caller's thread");
            LumoMRCTool.CaptureInfoChanged -= OnCaptureInfo;  // removes the library's callback
            infoValues = null;
            LumoMRCToolNative.Java_com_lumo_mrctool_MRCManager_onMRCInfoChanged(IntPtr.Zero, IntPtr.Zero, 1, 2, 3, 4, 5,
                                                                                6, 7);
            Check.That(infoValues == null, "nothing after the last handler went");
        }

        // Delegates of instance methods, registered raw: their targets live
        // only as long as the delegates, which the bindings keep. (The events'
        // dispatchers are static methods, whose thunks outlive their delegates
        // on Mono: they would prove nothing.)
        sealed class Listener
        {
            public static int Recentres;
            public static string Info;
            // Fields: the calls need their object. When a delegate has gone,
            // Mono calls its method with a null target, and the exception on
            // the library's thread ends the process: the test fails.
            readonly string separator = " ";
            readonly int step = 1;
            public void Recentred() { Interlocked.Add(ref Recentres, step); }
            public void InfoChanged(float v0, float v1, float v2, float v3, float v4, float v5, float v6)
            {
                Info = string.Join(separator, new[] {v0, v1, v2, v3, v4, v5, v6}.Select(
                                                  v => v.ToString("R", CultureInfo.InvariantCulture)));
            }
        }

        // Nothing on the test's stack refers to the listeners or their delegates.
        [System.Runtime.CompilerServices.MethodImpl(System.Runtime.CompilerServices.MethodImplOptions.NoInlining)]
        static void RegisterListeners()
        {
            LumoMRCToolNative.SetOnRecenterCallBack(new Listener().Recentred);
            LumoMRCToolNative.SetMRCInfoChangedCallBack(new Listener().InfoChanged);
        }

        static void RawDelegatesStayAlive()
        {
            LumoMRCTool.Recentered -= OnRecentered;  // the events' registrations go
            Host.LVRSim_SetVersion(150);             // the listener: called on the simulator's thread
            RegisterListeners();
            Forget();
            Host.LVRSim_Recenter(10);
            var java = new Thread(() => LumoMRCToolNative.Java_com_lumo_mrctool_MRCManager_onMRCInfoChanged(
                                      IntPtr.Zero, IntPtr.Zero, 1, 2, 3, 4, 5, 6, 7.5f));
            java.Start();
            java.Join();
            LumoMRCToolNative.SetOnRecenterCallBack(null);
            LumoMRCToolNative.SetMRCInfoChangedCallBack(null);
            Check.Equal(1, Listener.Recentres, "recentres reported");
            Check.Equal("1 2 3 4 5 6 7.5", Listener.Info, "capture info reported");
        }

        static void CommandFiniteness()
        {
            Check.That(new MrcCommand(1, 0, -0f, float.MaxValue, -float.MaxValue).IsFinite, "extremes are finite");
            Check.That(new MrcCommand(1, float.Epsilon, 1e-45f, 179.9f, -90).IsFinite, "subnormals are finite");
            var bad = new[] {float.NaN, float.PositiveInfinity, float.NegativeInfinity};
            for (int slot = 0; slot < 4; ++slot)
            {
                foreach (float v in bad)
                {
                    var f = new float[] {0.25f, -0.5f, 60, 10};
                    f[slot] = v;
                    var c = new MrcCommand(2, f[0], f[1], f[2], f[3]);
                    Check.That(!c.IsFinite, c + " is not finite");
                }
            }
        }

        // Everything the bindings did not keep would be freed now.
        static void Forget()
        {
            for (int i = 0; i < 3; ++i)
            {
                GC.Collect();
                GC.WaitForPendingFinalizers();
            }
        }

        // ---- render thread, snapshots and the service ----------------------------

        static int servicePort;
        const int LocatorWidth = 64, LocatorHeight = 32;

        static string SnapshotFile { get { return Path.Combine(storage, "came_locator_test.png"); } }
        static string TestClientFile { get { return Path.Combine(storage, "came_locator_test2.png"); } }

        static void RenderEventsAndSnapshot(RenderThread render)
        {
            Check.That(render.Error == null, "render context: " + render.Error);
            var pixels = new byte[LocatorWidth * LocatorHeight * 4];
            for (int i = 0; i < pixels.Length; ++i) pixels[i] = (byte)(i * 7);
            uint texture = render.MakeTexture(LocatorWidth, LocatorHeight, pixels);
            Check.That(texture != 0, "locator texture");
            LumoMRCToolNative.UpdateScreenSize(LocatorWidth * 2, LocatorHeight * 2);
            LumoMRCTool.SetLocatorTexture(new IntPtr(texture));
            Check.Equal(1, LogCapture.Count("SetLocatorCamera::SetLocatorCamera:" + texture, LogCapture.Info),
                        "locator line" + LogCapture.Dump());

            // The service comes first: the snapshot is served from it below.
            servicePort = Host.FreePort();
            Host.HostDevice_SetProperty("persist.sys.mrc.port", servicePort.ToString(CultureInfo.InvariantCulture));
            LumoMRCToolNative.StartService();
            Check.That(Check.Eventually(() => Host.IsListening(servicePort), TimeSpan.FromSeconds(30)),
                       "service listening on " + servicePort + LogCapture.Dump());

            IntPtr libraryEvents = LumoMRCTool.RenderEventFunc;
            Check.That(libraryEvents != IntPtr.Zero, "GetRenderEventFunc");
            LogCapture.Clear();
            render.Invoke(() => Host.LumoTest_IssuePluginEvent(libraryEvents, LumoMRCTool.RenderEventInit));
            List<LogLine> init = LogCapture.WithText("LumoImagerIPC::Init");
            Check.Equal(1, init.Count, "event 0 reaches the imager" + LogCapture.Dump());
            Check.Equal(render.Tid, init[0].Tid, "event 0 on the render thread");
            render.Invoke(() => Host.LumoTest_IssuePluginEvent(libraryEvents, 9));
            Check.Equal(1, LogCapture.Count("Event with id:9 not supported!", LogCapture.Info), "event 9 refused");
            render.Invoke(() => Host.LumoTest_IssuePluginEvent(libraryEvents, LumoMRCTool.RenderEventCamerasComplete));
            Check.Equal(0, LogCapture.WithText("Event with id:1 not supported!").Count, "event 1 is the library's");

            // Every event the package issues goes to the library's own function:
            // no managed code on the render thread.
            string file = Host.FileOf(libraryEvents);
            Check.That(file != null && file.EndsWith("/libLumoMRCTool.so", StringComparison.Ordinal),
                       "the render-event function lies in " + Check.Show(file));
            var managed = Native.Assembly.GetTypes().Where(t => typeof(Delegate).IsAssignableFrom(t)).Where(t => {
                MethodInfo invoke = t.GetMethod("Invoke");
                ParameterInfo[] ps = invoke == null ? new ParameterInfo[0] : invoke.GetParameters();
                return invoke != null && invoke.ReturnType == typeof(void) && ps.Length == 1 &&
                       ps[0].ParameterType == typeof(int);
            });
            Check.Equal("", string.Join(" ", managed.Select(t => t.FullName)), "delegates of a render event's shape");

            LogCapture.Clear();
            // The package takes snapshots with render event 2.
            render.Invoke(() => Host.LumoTest_IssuePluginEvent(libraryEvents, LumoMRCTool.RenderEventScreenShot));
            List<LogLine> shot = LogCapture.WithText("LumoLocator::SaveToPng");
            Check.Equal(1, shot.Count, "TakeScreenShot called" + LogCapture.Dump());
            Check.Equal(render.Tid, shot[0].Tid, "TakeScreenShot on the render thread");
            Check.That(LogCapture.WaitForPrefix("LumoLocator::SaveToPng OK :", TimeSpan.FromSeconds(20)),
                       "snapshot stored" + LogCapture.Dump());
            Check.That(Check.Eventually(() => File.Exists(SnapshotFile), TimeSpan.FromSeconds(10)), "debug file");
            byte[] png = null;
            Check.That(Check.Eventually(() => {
                png = File.ReadAllBytes(SnapshotFile);
                return png.Length > 24;
            }, TimeSpan.FromSeconds(10)), "debug file written");
            CheckPng(png, "debug file");

            // The companion fetches it; the library's own test client too.
            string fetched = Path.Combine(storage, "fetched.png");
            Peer.Result pose = Peer.Run(servicePort, "pose:" + fetched, "state");
            Check.Equal(0, pose.ExitCode, "peer: " + pose.Output);
            Check.That(pose.Output.StartsWith("pose length=" + png.Length + " w=" + LocatorWidth + " h=" +
                                              LocatorHeight + " size=" + png.Length + "\n"),
                       "served snapshot: " + pose.Output);
            Check.That(File.ReadAllBytes(fetched).SequenceEqual(png), "served bytes are the stored ones");
            LumoMRCToolNative.StartTestClient("127.0.0.1", servicePort);
            Check.That(Check.Eventually(() => File.Exists(TestClientFile) && File.ReadAllBytes(TestClientFile)
                                                  .SequenceEqual(png), TimeSpan.FromSeconds(20)),
                       "test client's file" + LogCapture.Dump());
        }

        static void CheckPng(byte[] png, string what)
        {
            byte[] signature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
            Check.That(png.Take(8).SequenceEqual(signature), what + ": PNG signature");
            Func<int, int> be32 = at => (png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
            Check.Equal(LocatorWidth, be32(16), what + ": width");
            Check.Equal(LocatorHeight, be32(20), what + ": height");
        }

        sealed class Received
        {
            public MrcCommand Command;
            public int Tid;
        }
        static readonly List<Received> commands = new List<Received>();

        // As the sample answers: 1 shift, 2 lens, 3 pose.
        static void OnCommand(MrcCommand c)
        {
            commands.Add(new Received {Command = c, Tid = Host.gettid()});
            switch (c.id)
            {
                case 1: LumoMRCToolNative.UpdatePosOffset(c.offsetX, c.offsetY); break;
                case 2: LumoMRCToolNative.UpdateCameraInfo(c.fov, c.pitch); break;
                case 3: LumoMRCToolNative.SetCameraPose(); break;
            }
        }

        static void CommandsFromAPeer()
        {
            Check.That(servicePort != 0, "the service runs (previous case)");
            LumoMRCToolNative.SetAppPageState(7);
            LumoMRCTool.CommandReceived += OnCommand;
            Forget();
            Peer.Result peer =
                Peer.Run(servicePort, "state", "cmd:2:0:0:75:10", "cmd:1:0.25:-0.5:0:0", "cmd:3:0:0:0:0");
            Check.Equal(0, peer.ExitCode, "peer: " + peer.Output);
            Check.Equal("state 7\ncmd ok\ncmd ok\ncmd ok\n", peer.Output, "peer's answers");
            Forget();

            // Each is queued by the server's thread before it replies; each
            // OnLocatorUpdate runs one.
            Host.LVRSim_SetGlobalPoint(new[] {4f, 5f, 6f}, Identity);
            for (int n = 1; n <= 3; ++n)
            {
                LumoMRCToolNative.OnLocatorUpdate();
                Check.Equal(n, commands.Count, "commands after " + n + " OnLocatorUpdate calls");
                Check.Equal(mainTid, commands[n - 1].Tid, "command " + n + " on the OnLocatorUpdate thread");
            }
            LumoMRCToolNative.OnLocatorUpdate();
            Check.Equal(3, commands.Count, "no more commands");
            int[] ids = commands.Select(r => r.Command.id).ToArray();
            Check.Equal("2 1 3", string.Join(" ", ids), "codes in order");
            MrcCommand lens = commands[0].Command, shift = commands[1].Command;
            Check.That(lens.fov == 75 && lens.pitch == 10, "lens values " + lens.fov + " " + lens.pitch);
            Check.That(shift.offsetX == 0.25f && shift.offsetY == -0.5f, "shift values");
            // The answers reached the library: lens, shift and pose each saved;
            // the pose, last, keeps the lens's fov and clears its pitch.
            Check.Equal(75f, LumoMRCToolNative.GetCameraFov(), "fov after the lens command");
            Check.That(Check.Eventually(() => File.ReadAllText(ConfigFile).Contains("\"fov\":75.0,") &&
                                              File.ReadAllText(ConfigFile).Contains("\"posX\":4.0,") &&
                                              File.ReadAllText(ConfigFile).Contains("\"pitch\":0.0,"),
                                        TimeSpan.FromSeconds(10)),
                       "saved after the pose: " + File.ReadAllText(ConfigFile));
            MrcPose pose = LumoMRCTool.GetCameraPose(0);
            Check.That(pose.position.x == 4 && pose.position.y == 5 && pose.position.z == 6,
                       "pose after the pose command: " + pose.position);
            LumoMRCTool.CommandReceived -= OnCommand;

            // The raw registration with a delegate of an instance method (Mono
            // calls those; IL2CPP does not): its target lives only as long as
            // the delegate, which the bindings keep. A delegate of a static
            // method outlives its collection on Mono, so it would prove nothing.
            RegisterInstanceReceiver();
            Forget();
            peer = Peer.Run(servicePort, "cmd:9:1.5:-2.5:33:-4");
            Check.Equal("cmd ok\n", peer.Output, "peer's answer");
            Forget();
            LumoMRCToolNative.OnLocatorUpdate();
            LumoMRCToolNative.SetMrcCommandCallBack(null);
            Check.Equal("9 1.5 -2.5 33 -4", InstanceReceiver.Got, "the instance's command");
        }

        static int throwingCalls;
        static void ThrowingHandler(MrcCommand c)
        {
            ++throwingCalls;
            throw new InvalidOperationException("handler of command " + c.id);
        }

        // Unwound through the library's frames, an exception would leave its
        // main-thread queue locked: no command would run again.
        static void HandlerExceptionStaysInCSharp()
        {
            var reported = new List<string>();
            LumoMRCTool.UnhandledHandlerException = e => reported.Add(e.Message);
            LumoMRCTool.CommandReceived += ThrowingHandler;
            Peer.Result peer = Peer.Run(servicePort, "cmd:4:0:0:0:0", "cmd:5:0:0:0:0");
            Check.Equal("cmd ok\ncmd ok\n", peer.Output, "peer's answers");
            LumoMRCToolNative.OnLocatorUpdate();
            LumoMRCToolNative.OnLocatorUpdate();
            LumoMRCTool.CommandReceived -= ThrowingHandler;
            LumoMRCTool.UnhandledHandlerException = null;
            Check.Equal(2, throwingCalls, "both commands reached the handler");
            Check.Equal("handler of command 4|handler of command 5", string.Join("|", reported), "reported");
        }

        sealed class InstanceReceiver
        {
            public static string Got;
            readonly string separator = " ";  // a field: the call needs its object
            public void Take(int id, float offsetX, float offsetY, float fov, float pitch)
            {
                Got = string.Join(separator, new object[] {id, offsetX, offsetY, fov, pitch}.Select(
                                                 v => Convert.ToString(v, CultureInfo.InvariantCulture)));
            }
        }

        // Nothing on the test's stack refers to the receiver or its delegate.
        [System.Runtime.CompilerServices.MethodImpl(System.Runtime.CompilerServices.MethodImplOptions.NoInlining)]
        static void RegisterInstanceReceiver()
        {
            LumoMRCToolNative.SetMrcCommandCallBack(new InstanceReceiver().Take);
        }

        static void CameraTextures()
        {
            LumoMRCTool.SetCameraTextures(new IntPtr(5), IntPtr.Zero, 1);
            Check.Equal(1, LogCapture.Count("SetCameraTexture 5   0   1", LogCapture.Info), "line" + LogCapture.Dump());
            LumoMRCToolNative.SetCameraTexture(11, 12, 0);
            Check.Equal(1, LogCapture.Count("LumoImagerIPC::SetCameraTexture: back:11 front:12", LogCapture.Info),
                        "imager line");
        }

        static void SurfaceNatives()
        {
            // Called by the VM with a Surface; without one the imager gets no
            // window and starts no loop (real surfaces: the compositor tests).
            LumoMRCToolNative.Java_com_lumo_mrctool_MRCPresentation_OnMRCSurfaceChanged(IntPtr.Zero, IntPtr.Zero,
                                                                                        IntPtr.Zero, 1, 640, 480);
            Check.Equal(1, LogCapture.Count("LumoImagerIPC OnMRCSurfaceChanged: w:640 h:480", LogCapture.Info),
                        "changed line" + LogCapture.Dump());
            LumoMRCToolNative.Java_com_lumo_mrctool_MRCPresentation_OnMRCSurfaceDestroyed(IntPtr.Zero, IntPtr.Zero);
            Check.Equal(1, LogCapture.Count("LumoImagerIPC OnMRCSurfaceDestroyed", LogCapture.Info), "destroyed line");
            Check.Equal(2, LogCapture.WithPrefix("LumoImagerIPC::SetSurface").Count, "no window either time");
        }
    }
}
