package com.lumo.mrctool;

import android.app.Activity;

/**
 * The host's manager class. The static methods the plugin calls record what
 * they received, one line per call, for the test host to read back.
 */
public class MRCManager {
    private static final StringBuilder calls = new StringBuilder();

    public static synchronized void enableRecord(Activity activity, boolean enable) {
        calls.append("enableRecord(").append(activity).append(',').append(enable).append(")\n");
    }

    public static synchronized void startMrcService(Activity activity, int flag) {
        calls.append("startMrcService(").append(activity).append(',').append(flag).append(")\n");
    }

    /** Returns the recorded calls and forgets them. */
    public static synchronized String takeCalls() {
        String text = calls.toString();
        calls.setLength(0);
        return text;
    }

    public static native void onMRCInfoChanged(float a, float b, float c, float d, float e, float f, float g);

    /** A Java caller of the native, as the host's capture service would be. */
    public static void reportInfo(float a, float b, float c, float d, float e, float f, float g) {
        onMRCInfoChanged(a, b, c, d, e, f, g);
    }
}
