// Fixtures of the Mono test: the host stand-ins' controls, the library's log
// lines, an OpenGL ES context on a render thread of the test's own, the Python
// peer, and a few facts of the process (thread ids, memory).
//
// Threads: RenderThread runs posted work on its own thread, which holds the
// context; everything else runs on the calling thread.

using System;
using System.Collections.Concurrent;
using System.Collections.Generic;
using System.Diagnostics;
using System.Globalization;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

namespace Lumo.MRCTool.Tests
{
    sealed class CheckFailed : Exception
    {
        public CheckFailed(string message) : base(message) { }
    }

    static class Check
    {
        public static void That(bool condition, string what)
        {
            if (!condition) throw new CheckFailed(what);
        }

        public static void Equal<T>(T expected, T actual, string what)
        {
            if (!EqualityComparer<T>.Default.Equals(expected, actual))
                throw new CheckFailed(what + ": expected " + Show(expected) + ", got " + Show(actual));
        }

        public static string Show(object value)
        {
            if (value == null) return "null";
            if (value is string) return "\"" + value + "\"";
            if (value is float) return ((float)value).ToString("R", CultureInfo.InvariantCulture);
            return value.ToString();
        }

        // Within half a unit of the sixth significant digit, as the C++ tests
        // compare with worked examples; an expected 0 within 1e-9.
        public static bool SixDigits(float actual, double expected)
        {
            double tolerance = 1e-9;
            if (expected != 0) tolerance = 0.5 * Math.Pow(10, Math.Floor(Math.Log10(Math.Abs(expected))) - 5);
            return Math.Abs(actual - expected) <= tolerance;
        }

        public static uint Bits(float f) { return BitConverter.ToUInt32(BitConverter.GetBytes(f), 0); }
        public static float FromBits(uint bits) { return BitConverter.ToSingle(BitConverter.GetBytes(bits), 0); }

        // Polls `condition` until it holds or `timeout` passes.
        public static bool Eventually(Func<bool> condition, TimeSpan timeout)
        {
            var clock = Stopwatch.StartNew();
            while (!condition())
            {
                if (clock.Elapsed > timeout) return false;
                Thread.Sleep(5);
            }
            return true;
        }
    }

    // The host stand-ins and the tracking simulator (platform/host/include,
    // platform/tracking-sim/include).
    static class Host
    {
        [DllImport("LumoHostDevice")]
        public static extern void HostDevice_SetStorageRoot([MarshalAs(UnmanagedType.LPStr)] string dir);
        [DllImport("LumoHostDevice")]
        public static extern void HostDevice_SetScopedStorage([MarshalAs(UnmanagedType.LPStr)] string package);
        [DllImport("LumoHostDevice")]
        public static extern void HostDevice_SetProperty([MarshalAs(UnmanagedType.LPStr)] string name,
                                                         [MarshalAs(UnmanagedType.LPStr)] string value);

        [DllImport("LumoXRCore")] public static extern void LVRSim_SetVersion(int version);
        [DllImport("LumoXRCore")] public static extern void LVRSim_SetGlobalPoint(float[] pos, float[] rot);
        [DllImport("LumoXRCore")] public static extern void LVRSim_SetAppFrame(float[] pos, float[] rot);
        [DllImport("LumoXRCore")] public static extern void LVRSim_SetOriginAxis(float[] rot);
        [DllImport("LumoXRCore")] public static extern void LVRSim_Recenter(float yawDegrees);
        [DllImport("LumoXRCore")]
        public static extern int LVRSim_CallCount([MarshalAs(UnmanagedType.LPStr)] string function);

        [DllImport("LumoMonoHelpers")]
        public static extern void LumoTest_IssuePluginEvent(IntPtr callback, int eventId);
        [DllImport("LumoMonoHelpers")] public static extern uint LumoTest_ReturnRegister(IntPtr function);

        [DllImport("libc")] public static extern int gettid();

        [DllImport("libdl.so.2")] public static extern IntPtr dlopen(string file, int mode);
        [DllImport("libdl.so.2")] public static extern IntPtr dlsym(IntPtr handle, string name);
        public const int RTLD_NOW = 2;

        [StructLayout(LayoutKind.Sequential)]
        struct DlInfo
        {
            public IntPtr fname, fbase, sname, saddr;
        }
        [DllImport("libdl.so.2")] static extern int dladdr(IntPtr address, out DlInfo info);

        // The shared object that holds `address`, or null.
        public static string FileOf(IntPtr address)
        {
            DlInfo info;
            if (dladdr(address, out info) == 0 || info.fname == IntPtr.Zero) return null;
            return Marshal.PtrToStringAnsi(info.fname);
        }

        [StructLayout(LayoutKind.Sequential)]
        public struct MallInfo2
        {
            public UIntPtr arena, ordblks, smblks, hblks, hblkhd, usmblks, fsmblks, uordblks, fordblks, keepcost;
        }
        [DllImport("libc")] public static extern MallInfo2 mallinfo2();

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        delegate UIntPtr AllocatedBytes();

        // A sanitizer's allocator, when one replaces malloc: mallinfo2 then
        // counts nothing, and RSS holds the quarantine of freed blocks.
        static readonly IntPtr sanitizerAllocatedBytes =
            dlsym(IntPtr.Zero /* RTLD_DEFAULT */, "__sanitizer_get_current_allocated_bytes");
        public static bool UnderSanitizer { get { return sanitizerAllocatedBytes != IntPtr.Zero; } }

        // Bytes malloc has handed out and not had back (heap and mmapped chunks).
        public static long MallocInUse()
        {
            if (UnderSanitizer)
            {
                var get = (AllocatedBytes)Marshal.GetDelegateForFunctionPointer(sanitizerAllocatedBytes,
                                                                                typeof(AllocatedBytes));
                return (long)get().ToUInt64();
            }
            MallInfo2 m = mallinfo2();
            return (long)m.uordblks.ToUInt64() + (long)m.hblkhd.ToUInt64();
        }

        // kB figures from /proc/self/status ("VmRSS").
        public static long StatusKb(string field)
        {
            foreach (string line in File.ReadAllLines("/proc/self/status"))
                if (line.StartsWith(field + ":"))
                    return long.Parse(line.Substring(field.Length + 1).Trim().Split(' ')[0]);
            return -1;
        }

        public static bool ThreadExists(int tid) { return Directory.Exists("/proc/self/task/" + tid); }

        // Whether a socket listens on this TCP port, from /proc/net.
        public static bool IsListening(int port)
        {
            foreach (string table in new[] {"/proc/net/tcp", "/proc/net/tcp6"})
            {
                if (!File.Exists(table)) continue;
                string[] lines = File.ReadAllLines(table);
                for (int i = 1; i < lines.Length; ++i)
                {
                    string[] f = lines[i].Split(new[] {' '}, StringSplitOptions.RemoveEmptyEntries);
                    if (f.Length < 4 || f[3] != "0A") continue;
                    string local = f[1];
                    int colon = local.LastIndexOf(':');
                    if (int.Parse(local.Substring(colon + 1), NumberStyles.HexNumber) == port) return true;
                }
            }
            return false;
        }

        public static int FreePort()
        {
            var listener = new System.Net.Sockets.TcpListener(System.Net.IPAddress.Any, 0);
            listener.Start();
            int port = ((System.Net.IPEndPoint)listener.LocalEndpoint).Port;
            listener.Stop();
            return port;
        }
    }

    struct LogLine
    {
        public int Priority;
        public string Text;
        public int Tid;
    }

    // Lines the library writes, taken from liblog with its own
    // __android_log_set_logger, as the C++ tests take them. The logger itself
    // is native (mono_helpers.c): the library's threads never run managed code.
    static class LogCapture
    {
        public const int Info = 4;
        public const int Error = 6;

        [DllImport("LumoMonoHelpers")] static extern void LumoTest_InstallLogger();
        [DllImport("LumoMonoHelpers")] static extern void LumoTest_RecordLog(int on);
        [DllImport("LumoMonoHelpers")] static extern void LumoTest_ClearLog();
        [DllImport("LumoMonoHelpers")] static extern int LumoTest_LogCount();
        [DllImport("LumoMonoHelpers")]
        static extern int LumoTest_LogLine(int index, out int priority, out int tid, byte[] text, int size);

        [DllImport("log", EntryPoint = "__android_log_set_logger")]
        static extern void __android_log_set_logger(IntPtr logger);

        static readonly bool echo = Environment.GetEnvironmentVariable("LUMO_TEST_LOG") == "1";

        public static void Install() { LumoTest_InstallLogger(); }

        // Back to liblog's stderr logger, for what the library writes after the test.
        public static void Uninstall()
        {
            IntPtr liblog = Host.dlopen("liblog.so", Host.RTLD_NOW);
            IntPtr stderrLogger =
                liblog == IntPtr.Zero ? IntPtr.Zero : Host.dlsym(liblog, "__android_log_stderr_logger");
            if (stderrLogger != IntPtr.Zero) __android_log_set_logger(stderrLogger);
        }

        public static void Clear() { LumoTest_ClearLog(); }

        // Off: lines are dropped (a loop of many calls would pile them up).
        public static void Record(bool on) { LumoTest_RecordLog(on ? 1 : 0); }

        public static List<LogLine> Lines()
        {
            var lines = new List<LogLine>();
            var buffer = new byte[4096];
            for (int i = 0;; ++i)
            {
                int priority, tid;
                int length = LumoTest_LogLine(i, out priority, out tid, buffer, buffer.Length);
                if (length < 0) break;
                if (length >= buffer.Length)
                {
                    buffer = new byte[length + 1];
                    LumoTest_LogLine(i, out priority, out tid, buffer, buffer.Length);
                }
                var line = new LogLine {Priority = priority, Tid = tid,
                                        Text = Encoding.UTF8.GetString(buffer, 0, length)};
                if (echo) Console.Error.WriteLine("[log " + priority + "] " + line.Text);
                lines.Add(line);
            }
            return lines;
        }

        public static List<LogLine> WithText(string text)
        {
            return Lines().FindAll(l => l.Text == text);
        }

        public static List<LogLine> WithPrefix(string prefix)
        {
            return Lines().FindAll(l => l.Text.StartsWith(prefix, StringComparison.Ordinal));
        }

        public static int Count(string text, int priority)
        {
            return Lines().FindAll(l => l.Text == text && l.Priority == priority).Count;
        }

        public static bool WaitForPrefix(string prefix, TimeSpan timeout)
        {
            return Check.Eventually(() => WithPrefix(prefix).Count > 0, timeout);
        }

        public static string Dump()
        {
            var text = new StringBuilder();
            foreach (LogLine l in Lines()) text.Append("\n    ").Append(l.Priority).Append(' ').Append(l.Text);
            return text.ToString();
        }
    }

    // A thread of the test's own with an OpenGL ES context current: the
    // engine's render thread (a pbuffer on EGL's default display, as the C++
    // tests' GlContext).
    sealed class RenderThread : IDisposable
    {
        [DllImport("EGL")] static extern IntPtr eglGetDisplay(IntPtr nativeDisplay);
        [DllImport("EGL")] static extern uint eglInitialize(IntPtr display, out int major, out int minor);
        [DllImport("EGL")]
        static extern uint eglChooseConfig(IntPtr display, int[] attribs, IntPtr[] configs, int size, out int count);
        [DllImport("EGL")] static extern uint eglBindAPI(uint api);
        [DllImport("EGL")]
        static extern IntPtr eglCreateContext(IntPtr display, IntPtr config, IntPtr share, int[] attribs);
        [DllImport("EGL")]
        static extern IntPtr eglCreatePbufferSurface(IntPtr display, IntPtr config, int[] attribs);
        [DllImport("EGL")]
        static extern uint eglMakeCurrent(IntPtr display, IntPtr draw, IntPtr read, IntPtr context);
        [DllImport("EGL")] static extern IntPtr eglGetCurrentContext();
        [DllImport("EGL")] static extern uint eglDestroySurface(IntPtr display, IntPtr surface);
        [DllImport("EGL")] static extern uint eglDestroyContext(IntPtr display, IntPtr context);
        [DllImport("EGL")] static extern uint eglReleaseThread();

        [DllImport("GLESv2")] static extern void glGenTextures(int n, uint[] textures);
        [DllImport("GLESv2")] static extern void glBindTexture(uint target, uint texture);
        [DllImport("GLESv2")] static extern void glTexParameteri(uint target, uint name, int value);
        [DllImport("GLESv2")]
        static extern void glTexImage2D(uint target, int level, int internalFormat, int width, int height, int border,
                                        uint format, uint type, byte[] pixels);
        [DllImport("GLESv2")] static extern void glFinish();

        const int EGL_NONE = 0x3038, EGL_RED_SIZE = 0x3024, EGL_GREEN_SIZE = 0x3023, EGL_BLUE_SIZE = 0x3022;
        const int EGL_ALPHA_SIZE = 0x3021, EGL_RENDERABLE_TYPE = 0x3040, EGL_SURFACE_TYPE = 0x3033;
        const int EGL_PBUFFER_BIT = 0x1, EGL_OPENGL_ES3_BIT = 0x40, EGL_WIDTH = 0x3057, EGL_HEIGHT = 0x3056;
        const int EGL_CONTEXT_CLIENT_VERSION = 0x3098;
        const uint EGL_OPENGL_ES_API = 0x30A0;
        const uint GL_TEXTURE_2D = 0x0DE1, GL_RGBA = 0x1908, GL_UNSIGNED_BYTE = 0x1401;
        const uint GL_TEXTURE_MIN_FILTER = 0x2801, GL_TEXTURE_MAG_FILTER = 0x2800, GL_LINEAR = 0x2601;

        readonly BlockingCollection<Action> work = new BlockingCollection<Action>();
        readonly Thread thread;
        IntPtr display, context, surface;

        public string Error { get; private set; }
        public int Tid { get; private set; }
        public IntPtr Context { get { return context; } }

        public RenderThread()
        {
            thread = new Thread(Run) {Name = "render", IsBackground = true};
            thread.Start();
            Invoke(MakeCurrent);
        }

        void Run()
        {
            Tid = Host.gettid();
            foreach (Action a in work.GetConsumingEnumerable()) a();
        }

        // Runs `a` on the render thread and waits for it; its exception comes back.
        public void Invoke(Action a)
        {
            Exception failure = null;
            using (var done = new ManualResetEventSlim())
            {
                work.Add(() => {
                    try
                    {
                        a();
                    }
                    catch (Exception e)
                    {
                        failure = e;
                    }
                    done.Set();
                });
                if (!done.Wait(TimeSpan.FromSeconds(60))) throw new CheckFailed("the render thread did not answer");
            }
            if (failure != null) throw new CheckFailed("on the render thread: " + failure.Message);
        }

        void MakeCurrent()
        {
            display = eglGetDisplay(IntPtr.Zero);
            int major, minor;
            if (display == IntPtr.Zero || eglInitialize(display, out major, out minor) == 0)
            {
                Error = "eglInitialize failed (DISPLAY=" + Environment.GetEnvironmentVariable("DISPLAY") + ")";
                return;
            }
            int[] configAttribs = {EGL_RED_SIZE,        8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8,
                                   EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT, EGL_SURFACE_TYPE, EGL_PBUFFER_BIT,
                                   EGL_NONE};
            var configs = new IntPtr[1];
            int count;
            if (eglChooseConfig(display, configAttribs, configs, 1, out count) == 0 || count < 1)
            {
                Error = "no ES3 pbuffer config";
                return;
            }
            eglBindAPI(EGL_OPENGL_ES_API);
            int[] contextAttribs = {EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE};
            context = eglCreateContext(display, configs[0], IntPtr.Zero, contextAttribs);
            surface = eglCreatePbufferSurface(display, configs[0], new[] {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE});
            if (context == IntPtr.Zero || surface == IntPtr.Zero ||
                eglMakeCurrent(display, surface, surface, context) == 0)
            {
                Error = "no current context";
                return;
            }
            if (eglGetCurrentContext() != context) Error = "another context is current";
        }

        // A new RGBA texture holding `pixels` (rows bottom first); its name.
        public uint MakeTexture(int width, int height, byte[] pixels)
        {
            uint name = 0;
            Invoke(() => {
                var names = new uint[1];
                glGenTextures(1, names);
                glBindTexture(GL_TEXTURE_2D, names[0]);
                glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, (int)GL_LINEAR);
                glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, (int)GL_LINEAR);
                glTexImage2D(GL_TEXTURE_2D, 0, (int)GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
                glBindTexture(GL_TEXTURE_2D, 0);
                glFinish();
                name = names[0];
            });
            return name;
        }

        public void Dispose()
        {
            // The display stays initialised: on Mesa eglTerminate ends it for
            // every context of the process.
            Invoke(() => {
                if (display == IntPtr.Zero) return;
                eglMakeCurrent(display, IntPtr.Zero, IntPtr.Zero, IntPtr.Zero);
                if (surface != IntPtr.Zero) eglDestroySurface(display, surface);
                if (context != IntPtr.Zero) eglDestroyContext(display, context);
                eglReleaseThread();
            });
            work.CompleteAdding();
            thread.Join();
        }
    }

    // The Python peer (test/peer/mrc_peer.py, Debian's python3-thrift) as the
    // companion device.
    static class Peer
    {
        public static string Script;      // the peer script
        public static string GeneratedPy; // its stubs, <build>/gen-py

        public sealed class Result
        {
            public int ExitCode = -1;
            public string Output = "";
        }

        public static Result Run(int port, params string[] actions)
        {
            var args = new StringBuilder();
            args.Append(Quote(Script)).Append(" --gen-py ").Append(Quote(GeneratedPy));
            args.Append(" --host 127.0.0.1 --port ").Append(port);
            foreach (string a in actions) args.Append(' ').Append(Quote(a));
            return RunProcess("/usr/bin/python3", args.ToString(), null, TimeSpan.FromSeconds(60));
        }

        public static Result RunProcess(string file, string arguments, string input, TimeSpan timeout)
        {
            var info = new ProcessStartInfo(file, arguments) {
                UseShellExecute = false,
                RedirectStandardOutput = true,
                RedirectStandardInput = input != null,
                RedirectStandardError = true,
            };
            var result = new Result();
            using (Process p = Process.Start(info))
            {
                var error = new StringBuilder();
                p.ErrorDataReceived += (s, e) => {
                    if (e.Data != null) lock (error) error.AppendLine(e.Data);
                };
                p.BeginErrorReadLine();
                if (input != null)
                {
                    p.StandardInput.Write(input);
                    p.StandardInput.Close();
                }
                var output = p.StandardOutput.ReadToEndAsync();
                if (!p.WaitForExit((int)timeout.TotalMilliseconds))
                {
                    p.Kill();
                    p.WaitForExit();
                    result.Output = "(killed after " + timeout.TotalSeconds + " s)";
                    return result;
                }
                p.WaitForExit();  // drains the asynchronous readers
                result.ExitCode = p.ExitCode;
                result.Output = output.Result;
                if (result.ExitCode != 0) lock (error) result.Output += error.ToString();
            }
            return result;
        }

        static string Quote(string s) { return "\"" + s.Replace("\"", "\\\"") + "\""; }
    }
}
