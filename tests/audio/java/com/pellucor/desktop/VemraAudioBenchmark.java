package com.pellucor.desktop;

import java.io.IOException;
import java.io.OutputStream;
import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;

/**
 * Measures the player library in a real VM: open latency, CPU use while one handle plays (and
 * while one is open but stopped, since its device keeps running), resident memory per open
 * handle, and how long release and a burst of seeks take while seeks decode their way far into
 * long MP3s. Arguments: the library's path; environment LAME (the lame program). Prints
 * figures; asserts nothing.
 */
public final class VemraAudioBenchmark {
  private static final int OPENS = 60;
  private static final int HANDLES = 20;
  private static final long CPU_WINDOW_MILLIS = 5000;

  private VemraAudioBenchmark() {}

  public static void main(String[] args) throws Exception {
    System.load(args[0]);
    Path dir = Files.createTempDirectory("vemraaudio-bench-");
    Path wav = dir.resolve("tone.wav");
    VemraAudioTest.writeTone(wav, 48000, 2, 12.0);
    byte[] path = wav.toString().getBytes(StandardCharsets.UTF_8);
    try {
      for (int i = 0; i < 5; i++) {
        VemraAudioNative.release(VemraAudioNative.open(path));
      }

      long[] open = new long[OPENS];
      long[] release = new long[OPENS];
      for (int i = 0; i < OPENS; i++) {
        long t0 = System.nanoTime();
        long h = VemraAudioNative.open(path);
        long t1 = System.nanoTime();
        VemraAudioNative.release(h);
        long t2 = System.nanoTime();
        open[i] = t1 - t0;
        release[i] = t2 - t1;
      }
      System.out.printf("open:    median %.2f ms, p90 %.2f ms (%d opens of a 12 s WAV)%n",
          percentile(open, 50), percentile(open, 90), OPENS);
      System.out.printf("release: median %.2f ms, p90 %.2f ms%n", percentile(release, 50),
          percentile(release, 90));

      double idle = cpuPercent();
      long h = VemraAudioNative.open(path);
      double stopped = cpuPercent();
      VemraAudioNative.play(h);
      double playing = cpuPercent();
      VemraAudioNative.release(h);
      System.out.printf("CPU of one core over %d ms: no handle %.2f %%, one handle stopped "
              + "%.2f %%, one handle playing %.2f %%%n",
          CPU_WINDOW_MILLIS, idle, stopped, playing);

      // The loader holds two pages of one second each of decoded audio, at the file's own
      // rate and channel count, so the memory per handle depends on both.
      System.out.printf("resident memory per open handle (%d handles each):%n", HANDLES);
      int[][] formats = {{48000, 2}, {192000, 2}, {192000, 8}};
      for (int[] f : formats) {
        Path file = dir.resolve("mem" + f[0] + "-" + f[1] + ".wav");
        VemraAudioTest.writeTone(file, f[0], f[1], 4.0);
        residentPerHandle(file.toString().getBytes(StandardCharsets.UTF_8),
            String.format("%d Hz, %d channels", f[0], f[1]));
        Files.delete(file);
      }
      mp3Seeks(dir);
    } finally {
      try (var files = Files.list(dir)) {
        for (Path file : files.toList()) {
          Files.delete(file);
        }
      }
      Files.delete(dir);
    }
  }

  // 128 kbit/s MP3s without lame's info tag, made of one minute's encoding repeated: a 5-hour
  // file (288 MB) and a 10-minute one.
  private static void mp3Seeks(Path dir) throws Exception {
    Path minute = VemraAudioTest.encodeMp3(
        VemraAudioTest.writeTone(dir.resolve("minute.wav"), 44100, 2, 60.0), "-t", "-b", "128");
    byte[] hours = utf8(repeat(minute, dir.resolve("hours.mp3"), 300));
    byte[] minutes = utf8(repeat(minute, dir.resolve("minutes.mp3"), 10));

    long h = VemraAudioNative.open(hours);
    VemraAudioNative.seek(h, 17900.0);
    VemraAudioNative.play(h);
    Thread.sleep(100);
    long t0 = System.nanoTime();
    VemraAudioNative.release(h);
    System.out.printf("release 100 ms after a seek to 17,900 s of a 5-hour MP3: %.3f s%n",
        (System.nanoTime() - t0) / 1e9);

    h = VemraAudioNative.open(minutes);
    VemraAudioNative.play(h);
    VemraAudioNative.seek(h, 590.0);
    secondsUntilPlayingOn(h, 590.0, System.nanoTime());
    VemraAudioNative.seek(h, 500.0);
    double single = secondsUntilPlayingOn(h, 500.0, System.nanoTime());
    VemraAudioNative.seek(h, 590.0);
    secondsUntilPlayingOn(h, 590.0, System.nanoTime());
    long first = System.nanoTime();
    long last = first;
    for (int i = 1; i <= 40; i++) {
      last = System.nanoTime();
      VemraAudioNative.seek(h, 590.0 - 90.0 * i / 40);
      Thread.sleep(25);
    }
    double burst = secondsUntilPlayingOn(h, 500.0, first);
    VemraAudioNative.release(h);
    System.out.printf("10-minute MP3, one seek from 590 s to 500 s: %.2f s of silence; 40 seeks "
            + "25 ms apart from 590 s down to 500 s: %.2f s of silence (%.2f s after the last)%n",
        single, burst, burst - (last - first) / 1e9);
  }

  private static Path repeat(Path source, Path target, int times) throws IOException {
    byte[] bytes = Files.readAllBytes(source);
    try (OutputStream out = Files.newOutputStream(target)) {
      for (int i = 0; i < times; i++) {
        out.write(bytes);
      }
    }
    return target;
  }

  private static byte[] utf8(Path path) {
    return path.toString().getBytes(StandardCharsets.UTF_8);
  }

  // Seconds from since until the position has moved on from target: the silence of a seek.
  private static double secondsUntilPlayingOn(long h, double target, long since)
      throws InterruptedException {
    while (VemraAudioNative.state(h)[0] <= target + 0.05) {
      Thread.sleep(5);
    }
    return (System.nanoTime() - since) / 1e9;
  }

  private static void residentPerHandle(byte[] path, String what) throws IOException {
    System.gc();
    long before = residentKiB();
    long[] handles = new long[HANDLES];
    for (int i = 0; i < HANDLES; i++) {
      handles[i] = VemraAudioNative.open(path);
    }
    long during = residentKiB();
    for (long x : handles) {
      VemraAudioNative.release(x);
    }
    long after = residentKiB();
    System.out.printf("  %s: %d KiB before, %d KiB with the handles (%.0f KiB per handle), "
            + "%d KiB after releasing them%n",
        what, before, during, (during - before) / (double) HANDLES, after);
  }

  private static double percentile(long[] nanos, int p) {
    long[] sorted = nanos.clone();
    Arrays.sort(sorted);
    return sorted[Math.min(sorted.length - 1, sorted.length * p / 100)] / 1e6;
  }

  private static double cpuPercent() throws InterruptedException {
    com.sun.management.OperatingSystemMXBean os =
        (com.sun.management.OperatingSystemMXBean) ManagementFactory.getOperatingSystemMXBean();
    long cpu0 = os.getProcessCpuTime();
    long t0 = System.nanoTime();
    Thread.sleep(CPU_WINDOW_MILLIS);
    long cpu1 = os.getProcessCpuTime();
    long t1 = System.nanoTime();
    return 100.0 * (cpu1 - cpu0) / (t1 - t0);
  }

  private static long residentKiB() throws IOException {
    for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
      if (line.startsWith("VmRSS:")) {
        return Long.parseLong(line.replaceAll("[^0-9]", ""));
      }
    }
    return -1;
  }
}
