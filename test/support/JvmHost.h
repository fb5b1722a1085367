// The tests' Java VM: one HostJvm per process, created on first use, with one
// of the host's class sets in its application class loader (not on the class
// path: a native thread's FindClass does not see them, as on the headset). The
// plugin is loaded with System.load from a class of that loader, so the VM
// itself runs JNI_OnLoad. CheckJNI is on, and each warning it prints fails
// the running test.
//
// Threads: any thread may call these; Env() attaches the calling thread.
// The VM is never destroyed (see HostJvm.h).
#pragma once

#include <jni.h>

#include <string>
#include <vector>

namespace jvm {

enum class ClassSet {
  kFull,       // every host class
  kNoManager,  // without com.lumo.mrctool.MRCManager
  kNoUnity,    // without com.unity3d.player.UnityPlayer
  // Off the plugin's contract: MRCManager.enableRecord throws, its
  // startMrcService takes a long, UnityPlayer has no currentActivity.
  kBrokenContract,
};

// Starts the VM (first call only; later calls must ask for the same set).
JavaVM* Start(ClassSet classes = ClassSet::kFull);
// The calling thread's environment, attaching it if needed (starts the VM
// with the full set if no VM runs yet).
JNIEnv* Env();

// Path of the plugin that tests load.
std::string PluginPath();

// System.load(PluginPath()). Returns the text of the Java exception it threw,
// or "" when it loaded. With keepMapped the test first maps the library
// itself, so that a failed load (HotSpot unloads it again) keeps it usable.
std::string LoadPlugin(bool keepMapped = false);

// A new android.app.Activity with this name (a global reference).
jobject NewActivity(const std::string& name);
// Sets UnityPlayer.currentActivity (null clears it).
void SetCurrentActivity(jobject activity);
// MRCManager.takeCalls(): the recorded enableRecord/startMrcService calls.
std::string TakeManagerCalls();

// Calls a static void method with a JNI signature and arguments; clears and
// returns the text of any Java exception it threw ("" when none).
std::string CallStaticVoid(const char* cls, const char* method, const char* signature, ...);

// The text (toString) of the pending exception, cleared; "" when none.
std::string TakeException(JNIEnv* env);

// A host class ("pkg/Name") through the application loader; null with the
// exception pending when missing.
jclass FindAppClass(JNIEnv* env, const char* name);

// CheckJNI's warnings so far (each has already failed the test it came in).
std::vector<std::string> CheckJniWarnings();

}  // namespace jvm
