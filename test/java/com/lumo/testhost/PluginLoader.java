package com.lumo.testhost;

/**
 * Loads the plugin from Java code on the application class path, as the host
 * application does. System.load called straight from native code has no
 * calling class, so HotSpot binds the library to the boot loader, and the
 * natives of the host's classes (loaded by the application loader) are not
 * found there.
 */
public final class PluginLoader {
    private PluginLoader() {}

    public static void load(String path) {
        System.load(path);
    }
}
