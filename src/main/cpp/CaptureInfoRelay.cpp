// The capture-info relay: the host's Java side reports a change of its capture
// information through MRCManager.onMRCInfoChanged; the library hands the
// seven floats to the engine's callback on that Java thread.

#include "Export.h"
#include "Log.h"
#include "LumoMRCTool.h"
#include "RelaxedAtomic.h"

namespace {

RelaxedAtomic<MRCInfoChangedCallback> OnMRCInfoChanged{nullptr};

}  // namespace

LUMO_EXPORT void SetMRCInfoChangedCallBack(MRCInfoChangedCallback callback) {
  LOGI("SetMRCInfoChangedCallBack:%p", reinterpret_cast<void*>(callback));
  OnMRCInfoChanged = callback;
}

LUMO_EXPORT void Java_com_lumo_mrctool_MRCManager_onMRCInfoChanged(JNIEnv*, jobject, jfloat v0, jfloat v1, jfloat v2,
                                                                   jfloat v3, jfloat v4, jfloat v5, jfloat v6) {
  MRCInfoChangedCallback callback = OnMRCInfoChanged;
  if (callback == nullptr) return;
  LOGI("onMRCInfoChanged:%f  %f  %f  %f  %f  %f  %f", double(v0), double(v1), double(v2), double(v3), double(v4),
       double(v5), double(v6));
  callback(v0, v1, v2, v3, v4, v5, v6);
}
