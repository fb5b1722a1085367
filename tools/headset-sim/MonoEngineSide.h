// The engine side in C#: Mono embedded in headset-sim runs EngineScript.cs,
// which calls the library through the Unity package's bindings
// (unity/Runtime), its DllImport("LumoMRCTool") bound to the very file the
// Java VM loaded. The library's callbacks reach the bindings' delegates, and
// the script hands them to the callbacks given to Setup (internal calls).
//
// Threads: made, used and destroyed on the engine's main thread, after the
// Java VM has loaded the plugin; at most one per process (Mono cannot be
// started twice).
// Ownership: owns the Mono runtime (cleaned up by the destructor).
#pragma once

#include <memory>
#include <string>

#include "EngineSide.h"

// Starts Mono and loads `assembly` (EngineScript.cs with the bindings);
// null with *error set when that fails.
std::unique_ptr<EngineSide> MakeMonoEngineSide(const std::string& assembly, const std::string& pluginPath,
                                               std::string* error);
