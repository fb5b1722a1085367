package com.unity3d.player;

import android.app.Activity;

/** A Unity player class without the currentActivity field. */
public class UnityPlayer {
    public static Activity mainActivity;
}
