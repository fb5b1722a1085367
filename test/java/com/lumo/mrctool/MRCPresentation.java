package com.lumo.mrctool;

import android.view.Surface;

/** The host's presentation: hands its surface to the plugin and takes it back. */
public class MRCPresentation {
    public static native void OnMRCSurfaceChanged(Surface surface, int format, int width, int height);

    public static native void OnMRCSurfaceDestroyed();

    /** Called by the test host as the Java side would on surfaceChanged. */
    public static void surfaceChanged(long nativeWindow, int width, int height) {
        OnMRCSurfaceChanged(nativeWindow == 0 ? null : new Surface(nativeWindow), 1, width, height);
    }

    /** A Surface object that yields no native window. */
    public static void surfaceChangedWithoutWindow(int width, int height) {
        OnMRCSurfaceChanged(new Surface(0), 1, width, height);
    }

    public static void surfaceDestroyed() {
        OnMRCSurfaceDestroyed();
    }
}
