package com.pellucor.desktop;

/** The native side of the player, as the desktop application declares it. */
public final class VemraAudioNative {
  private VemraAudioNative() {}

  /** Path as UTF-8 bytes without a terminating zero; returns a handle, or 0. */
  public static native long open(byte[] path);

  public static native void release(long handle);

  public static native boolean play(long handle);

  public static native void pause(long handle);

  public static native boolean seek(long handle, double seconds);

  public static native void volume(long handle, float gain);

  /** Position s, duration s, volume, at end (1/0), playing (1/0); null for handle 0. */
  public static native double[] state(long handle);
}
