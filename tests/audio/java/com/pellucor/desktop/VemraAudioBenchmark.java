package com.pellucor.desktop;

import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;

/**
 * Measures the player library in a real VM: open latency, CPU use while one handle plays (and
 * while one is open but stopped, since its device keeps running), and resident memory per open
 * handle. Arguments: the library's path. Prints figures; asserts nothing.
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
    } finally {
      Files.delete(wav);
      Files.delete(dir);
    }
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
