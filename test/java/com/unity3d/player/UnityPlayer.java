package com.unity3d.player;

import android.app.Activity;

/** Unity's player class: the plugin reads its current activity at load time. */
public class UnityPlayer {
    public static Activity currentActivity;
}
