package android.view;

/** A presentation surface: on the host, mNativeObject carries an X11 window id. */
public class Surface {
    public long mNativeObject;

    public Surface(long nativeObject) {
        mNativeObject = nativeObject;
    }
}
