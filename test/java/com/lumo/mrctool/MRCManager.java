package com.lumo.mrctool;

import android.app.Activity;

/**
 * The host's manager class. The static methods the plugin calls record what
 * they received, one line per call, for the test host to read back.
 */
public class MRCManager {
    private static final StringBuilder calls = new StringBuilder();

    /** What enableRecord does besides recording, as real hosts do: 0 nothing;
     *  1 calls the presentation's native on the same thread; 2 on a thread of
     *  its own, which it joins. */
    public static volatile int callBack = 0;

    public static void enableRecord(Activity activity, boolean enable) throws InterruptedException {
        synchronized (MRCManager.class) {
            calls.append("enableRecord(").append(activity).append(',').append(enable).append(")\n");
        }
        if (callBack == 1) {
            MRCPresentation.OnMRCSurfaceDestroyed();
        } else if (callBack == 2) {
            Thread thread = new Thread(MRCPresentation::OnMRCSurfaceDestroyed, "host-callback");
            thread.start();
            thread.join();
        }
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
