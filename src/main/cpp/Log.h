// Every line of the library goes to the Android log under one tag.
#pragma once

#include <android/log.h>

#define LUMO_LOG_TAG "MRCTool"
#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, LUMO_LOG_TAG, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, LUMO_LOG_TAG, __VA_ARGS__)
