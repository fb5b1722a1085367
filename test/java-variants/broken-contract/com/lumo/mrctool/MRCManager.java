package com.lumo.mrctool;

import android.app.Activity;

/**
 * A host manager that breaks the plugin's contract: enableRecord throws after
 * recording its call, and startMrcService takes a long instead of an int.
 */
public class MRCManager {
    private static final StringBuilder calls = new StringBuilder();

    public static synchronized void enableRecord(Activity activity, boolean enable) {
        calls.append("enableRecord(").append(activity).append(',').append(enable).append(")\n");
        throw new IllegalStateException("recorder busy");
    }

    public static synchronized void startMrcService(Activity activity, long flag) {
        calls.append("startMrcService(").append(activity).append(',').append(flag).append("L)\n");
    }

    public static synchronized String takeCalls() {
        String text = calls.toString();
        calls.setLength(0);
        return text;
    }

    public static native void onMRCInfoChanged(float a, float b, float c, float d, float e, float f, float g);
}
