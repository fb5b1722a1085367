package android.app;

/** The host's activity, reduced to a name that tests can recognise. */
public class Activity {
    public final String name;

    public Activity(String name) {
        this.name = name;
    }

    @Override
    public String toString() {
        return name;
    }
}
