package com.pellucor.desktop;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.stream.Stream;

/**
 * Soaks the player library from a real Java VM: several threads of the application, each on
 * handles of its own, open, play, seek, read the state of and release a player over and over.
 * No cycle may fail, and once the first fifth of the cycles has warmed up whatever the audio
 * backends load once per process, the resident memory, the open descriptors and the threads
 * must stay where they were: a handle that leaked its engine, its device or its stream would
 * add to them on every cycle.
 *
 * <p>Arguments: the library's path, then optionally the number of cycles (1000) and of threads
 * (4). Prints the resident memory after each tenth of the cycles; exits with 0 when every check
 * passed.
 */
public final class VemraAudioSoak {
  private static final double INITIAL_VOLUME = 0.6000000238418579;
  // Growth of the resident memory allowed per cycle after the warm-up. Allocator and VM noise
  // stays below half of it (at most 1.5 KiB per cycle over 1000 cycles, and it levels off over
  // longer runs); a handle's block left unfreed (5.5 KiB) or anything larger exceeds it.
  private static final double RSS_GROWTH_LIMIT_KIB_PER_CYCLE = 3.0;

  private final ConcurrentLinkedQueue<String> failures = new ConcurrentLinkedQueue<>();
  private final AtomicInteger cyclesDone = new AtomicInteger();
  private final long[] residentAtTenth = new long[11];
  private final int cycles;

  private VemraAudioSoak(int cycles) {
    this.cycles = cycles;
  }

  public static void main(String[] args) throws Exception {
    System.load(args[0]);
    int cycles = args.length > 1 ? Integer.parseInt(args[1]) : 1000;
    int threads = args.length > 2 ? Integer.parseInt(args[2]) : 4;
    Path media = Files.createTempDirectory("vemraaudio-soak-");
    Path wav = VemraAudioTest.writeTone(media.resolve("tone.wav"), 48000, 2, 1.0);
    try {
      System.exit(new VemraAudioSoak(cycles).run(wav, threads) ? 0 : 1);
    } finally {
      Files.delete(wav);
      Files.delete(media);
    }
  }

  private boolean run(Path wav, int threadCount) throws Exception {
    byte[] path = wav.toString().getBytes(StandardCharsets.UTF_8);
    VemraAudioNative.release(VemraAudioNative.open(path));
    List<String> descriptorsBefore = VemraAudioTest.openDescriptors();
    residentAtTenth[0] = residentKiB();

    CyclicBarrier start = new CyclicBarrier(threadCount);
    List<Thread> workers = new ArrayList<>();
    for (int t = 0; t < threadCount; t++) {
      int share = cycles / threadCount + (t < cycles % threadCount ? 1 : 0);
      Thread worker = new Thread(() -> cyclesOf(path, share, start), "soak-" + t);
      workers.add(worker);
      worker.start();
    }
    for (Thread worker : workers) {
      worker.join();
    }

    for (int tenth = 0; tenth <= 10; tenth++) {
      System.out.println("cycles " + cycles * tenth / 10 + ": resident " + residentAtTenth[tenth]
          + " KiB");
    }
    // Three samples on either side smooth out the moments at which they were taken.
    double warm = (residentAtTenth[2] + residentAtTenth[3] + residentAtTenth[4]) / 3.0;
    double end = (residentAtTenth[8] + residentAtTenth[9] + residentAtTenth[10]) / 3.0;
    double perCycle = (end - warm) / (cycles * 0.6);
    System.out.printf("resident memory after the warm-up: %+.2f KiB per cycle%n", perCycle);
    check(perCycle <= RSS_GROWTH_LIMIT_KIB_PER_CYCLE,
        String.format("resident memory grew by %.2f KiB per cycle after the warm-up", perCycle));
    List<String> descriptorsAfter = VemraAudioTest.openDescriptors();
    check(descriptorsAfter.size() == descriptorsBefore.size(),
        descriptorsAfter.size() + " open descriptors " + descriptorsAfter + ", "
            + descriptorsBefore.size() + " before " + descriptorsBefore);
    int left = threadsNamedLikeWorkers();
    check(left == 0, left + " engine threads left after the workers ended");
    check(cyclesDone.get() == cycles, cyclesDone.get() + " of " + cycles + " cycles done");
    failures.stream().limit(20).forEach(f -> System.out.println("FAIL " + f));
    System.out.println(cyclesDone.get() + " cycles on " + threadCount + " threads, "
        + failures.size() + " failures");
    return failures.isEmpty();
  }

  private void cyclesOf(byte[] path, int count, CyclicBarrier start) {
    try {
      start.await();
    } catch (Exception e) {
      failures.add("start: " + e);
      return;
    }
    for (int i = 0; i < count; i++) {
      long h = VemraAudioNative.open(path);
      if (h == 0) {
        failures.add(Thread.currentThread().getName() + ": open failed at cycle " + i);
        return;
      }
      check(VemraAudioNative.play(h), "play refused");
      check(VemraAudioNative.seek(h, 0.25 + 0.5 * (i % 2)), "seek refused");
      double[] s = VemraAudioNative.state(h);
      check(s != null && s.length == 5 && Math.abs(s[1] - 1.0) < 0.001 && s[2] == INITIAL_VOLUME,
          "state after play and seek");
      VemraAudioNative.release(h);
      int done = cyclesDone.incrementAndGet();
      if (done * 10 % cycles < 10) {
        sampleResident(done * 10 / cycles);
      }
    }
  }

  private synchronized void sampleResident(int tenth) {
    try {
      residentAtTenth[tenth] = residentKiB();
    } catch (IOException e) {
      failures.add("resident memory: " + e);
    }
  }

  private void check(boolean ok, String what) {
    if (!ok) {
      failures.add(what);
    }
  }

  private static long residentKiB() throws IOException {
    for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
      if (line.startsWith("VmRSS:")) {
        return Long.parseLong(line.replaceAll("[^0-9]", ""));
      }
    }
    throw new IOException("no VmRSS in /proc/self/status");
  }

  // The audio engine's threads are created by native code on a worker and carry its name.
  private static int threadsNamedLikeWorkers() throws IOException {
    int count = 0;
    try (Stream<Path> tasks = Files.list(Path.of("/proc/self/task"))) {
      for (Path t : tasks.toList()) {
        try {
          if (Files.readString(t.resolve("comm")).startsWith("soak-")) {
            count++;
          }
        } catch (IOException gone) {
          // The thread ended while the list was read.
        }
      }
    }
    return count;
  }
}
