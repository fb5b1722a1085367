package android.app;

import java.io.File;

/**
 * The host's activity, reduced to a name that tests can recognise and the
 * app's own external files folder.
 */
public class Activity {
    /** The package of every activity, as the storage stand-in expects it by default. */
    public static String packageName = "com.lumo.mrchost";

    public final String name;

    public Activity(String name) {
        this.name = name;
    }

    public String getPackageName() {
        return packageName;
    }

    /**
     * As Context.getExternalFilesDir on the device: the app's own folder on
     * shared storage, which it may write without any permission (a device
     * path; the storage stand-in maps it under its root). Unlike the device,
     * it does not make the folder: the caller makes it when it is missing.
     */
    public File getExternalFilesDir(String type) {
        File files = new File("/storage/emulated/0/Android/data/" + packageName + "/files");
        return type == null ? files : new File(files, type);
    }

    @Override
    public String toString() {
        return name;
    }
}
