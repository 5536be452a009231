package com.pellucor.desktop;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.function.Predicate;
import java.util.stream.Stream;

/**
 * Drives the player library from a real Java VM, as the desktop application does.
 *
 * <p>Arguments: the library's path and a group ("open", "transport", "soak" or "silent"). The
 * media are generated here: WAV tones written by this class, FLAC and MP3 made from them by the
 * flac and lame programs, durations cross-checked with soxi (environment FLAC, LAME, SOXI).
 */
public final class VemraAudioTest {
  private static final int POSITION = 0;
  private static final int DURATION = 1;
  private static final int VOLUME = 2;
  private static final int AT_END = 3;
  private static final int PLAYING = 4;
  private static final double INITIAL_VOLUME = 0.6000000238418579;
  // Playback runs in real time (a 1 s file ends after about 1 s, also on the null device), so
  // a wait that is not met within this is a hang, never a slow machine.
  private static final long DEADLINE_NANOS = 30_000_000_000L;
  private static final int SOAK_CYCLES = 420;

  private final Path media;
  private int passed;
  private int failed;

  private VemraAudioTest(Path media) {
    this.media = media;
  }

  public static void main(String[] args) throws Exception {
    System.load(args[0]);
    Path media = Files.createTempDirectory("vemraaudio-test-");
    VemraAudioTest test = new VemraAudioTest(media);
    try {
      switch (args[1]) {
        case "open" -> test.openCases();
        case "transport" -> test.transportCases();
        case "soak" -> test.soak();
        case "silent" -> test.silentStandardError(args[0]);
        case "silent-run" -> test.silentRun();
        default -> throw new IllegalArgumentException("unknown group " + args[1]);
      }
    } finally {
      try (Stream<Path> walk = Files.walk(media)) {
        for (Path p : walk.sorted(Comparator.reverseOrder()).toList()) {
          Files.delete(p);
        }
      }
    }
    System.out.println(test.passed + " passed, " + test.failed + " failed");
    System.exit(test.failed == 0 ? 0 : 1);
  }

  // ---------------------------------------------------------------- open

  private void openCases() throws Exception {
    Path wav48 = writeTone("tone48.wav", 48000, 2, 1.0);
    Path wav44 = writeTone("tone44.wav", 44100, 1, 1.0);
    Map<String, Path> playable = new LinkedHashMap<>();
    playable.put("wav 48 kHz", wav48);
    playable.put("wav 44.1 kHz", wav44);
    playable.put("flac 48 kHz", encodeFlac(wav48));
    playable.put("flac 44.1 kHz", encodeFlac(wav44));
    playable.put("mp3 48 kHz", encodeMp3(wav48));
    playable.put("mp3 44.1 kHz", encodeMp3(wav44));

    // A warm-up cycle loads whatever the audio backends load once per process, so the counts
    // below compare like with like.
    VemraAudioNative.release(VemraAudioNative.open(utf8(wav48)));
    int threadsBefore = engineThreads();
    List<String> fdsBefore = openDescriptors();

    double[] first = openAndRead(wav48);
    check("state right after open is exactly [0, 1, 0.6f, 0, 0]",
        Arrays.equals(first, new double[] {0.0, 1.0, INITIAL_VOLUME, 0.0, 0.0}),
        Arrays.toString(first));

    for (Map.Entry<String, Path> e : playable.entrySet()) {
      String name = e.getKey();
      long h = VemraAudioNative.open(utf8(e.getValue()));
      check(name + ": opens", h != 0, "handle 0");
      if (h == 0) {
        continue;
      }
      check(name + ": an open handle runs engine threads", engineThreads() > threadsBefore,
          "no thread started");
      double[] s = VemraAudioNative.state(h);
      // MP3 encoders pad the stream to whole frames, so its length is only near the tone's.
      double tolerance = name.startsWith("mp3") ? 0.1 : 0.001;
      double expected = name.startsWith("mp3") ? 1.0 : soxiDuration(e.getValue());
      check(name + ": stopped at 0 with volume 0.6f, not at end",
          s[POSITION] == 0.0 && s[VOLUME] == INITIAL_VOLUME && s[AT_END] == 0.0
              && s[PLAYING] == 0.0,
          Arrays.toString(s));
      check(name + ": duration " + expected, Math.abs(s[DURATION] - expected) <= tolerance,
          Arrays.toString(s));
      VemraAudioNative.release(h);
    }

    Path unicodeDir = Files.createDirectory(media.resolve("Klänge – 音楽"));
    Path unicodeFile = Files.copy(wav48, unicodeDir.resolve("tön ☃ 𝄞.wav"));
    long uh = VemraAudioNative.open(utf8(unicodeFile));
    check("non-ASCII UTF-8 path opens", uh != 0, "handle 0");
    VemraAudioNative.release(uh);

    // Files that exist under names that are not well-formed UTF-8: the decoder would open
    // each of them, so only the text check can refuse them.
    byte[][] malformed = {
      {'s', (byte) 0x80, 'x'}, // stray continuation byte
      {'t', (byte) 0xC3, 'x'}, // truncated two-byte sequence
      {'o', (byte) 0xC0, (byte) 0xAF}, // overlong '/'
      {'u', (byte) 0xED, (byte) 0xA0, (byte) 0x80}, // encoded surrogate
      {'b', (byte) 0xF4, (byte) 0x90, (byte) 0x80, (byte) 0x80}, // above U+10FFFF
    };
    byte[] wellFormed = {'v', (byte) 0xC3, (byte) 0xA9}; // "vé", the control
    byte[] controlPath = copyToRawName(wav48, wellFormed);
    long ch = VemraAudioNative.open(controlPath);
    check("control: a raw-named copy with a well-formed name opens", ch != 0, "handle 0");
    VemraAudioNative.release(ch);

    Map<String, byte[]> refused = new LinkedHashMap<>();
    refused.put("null array", null);
    refused.put("empty array", new byte[0]);
    refused.put("32,769 bytes", filled(32769));
    refused.put("32,768 bytes (passes the length test, names no file)", filled(32768));
    byte[] good = utf8(wav48);
    refused.put("zero byte first", concat(new byte[] {0}, good));
    refused.put("zero byte inside", insertZero(good, good.length / 2));
    refused.put("zero byte trailing", concat(good, new byte[] {0}));
    for (byte[] name : malformed) {
      refused.put("malformed UTF-8 name " + Arrays.toString(name), copyToRawName(wav48, name));
    }
    refused.put("missing file", utf8(media.resolve("missing.wav")));
    refused.put("empty file", utf8(Files.createFile(media.resolve("empty.wav"))));
    String text = "just some text, not audio\n".repeat(50);
    refused.put("text renamed .mp3", utf8(Files.writeString(media.resolve("notes.mp3"), text)));
    byte[] wavBytes = Files.readAllBytes(wav48);
    refused.put("WAV cut inside its header",
        utf8(Files.write(media.resolve("cut.wav"), Arrays.copyOf(wavBytes, 30))));
    refused.put("folder", utf8(media));
    for (Map.Entry<String, byte[]> e : refused.entrySet()) {
      long h = VemraAudioNative.open(e.getValue());
      check(e.getKey() + ": returns 0", h == 0, "handle " + h);
      if (h != 0) {
        VemraAudioNative.release(h);
      }
      check(e.getKey() + ": leaves no engine thread", engineThreads() == threadsBefore,
          engineThreads() + " engine threads, " + threadsBefore + " before");
    }
    List<String> fdsAfter = openDescriptors();
    check("no descriptor left open by the opens", fdsAfter.size() == fdsBefore.size(),
        fdsAfter + ", before " + fdsBefore);
  }

  // ---------------------------------------------------------------- transport

  private void transportCases() throws Exception {
    Path wav = writeTone("tone48.wav", 48000, 2, 1.0);
    Path longWav = writeTone("long48.wav", 48000, 2, 2.0);
    handleZero();
    playToEndAndAgain(wav);
    playWhilePlayingAndPause(wav);
    seekCases(longWav);
    volumeCases(wav);
    twoHandles(wav);
    seekThenPlayToTheEnd();
    farSeeks();
  }

  private void handleZero() {
    check("handle 0: play is false", !VemraAudioNative.play(0), "true");
    VemraAudioNative.pause(0);
    check("handle 0: seek is false", !VemraAudioNative.seek(0, 0.5), "true");
    VemraAudioNative.volume(0, 0.5f);
    check("handle 0: state is null", VemraAudioNative.state(0) == null, "an array");
    VemraAudioNative.release(0);
  }

  private void playToEndAndAgain(Path wav) throws Exception {
    long h = VemraAudioNative.open(utf8(wav));
    check("transport: opens", h != 0, "handle 0");
    check("play from the start is true", VemraAudioNative.play(h), "false");
    double[] end = waitFor(h, s -> s[AT_END] == 1.0 && s[PLAYING] == 0.0, 2);
    check("plays to its end and stops there", end != null && end[POSITION] == end[DURATION],
        Arrays.toString(end));

    // The mixing thread marks the end one pass before it stops the sound; a play inside that
    // pass must not be lost. Polling without a pause catches the pass on most runs.
    check("play at the end is true", VemraAudioNative.play(h), "false");
    expectRewound(h, "play at the end (stopped)");
    double[] window = waitFor(h, s -> s[AT_END] == 1.0, 0);
    check("reaches the end again", window != null, "timeout");
    check("play as the end is reached is true", VemraAudioNative.play(h), "false");
    expectRewound(h, "play as the end is reached (" + Arrays.toString(window) + ")");

    // A target set while stopped at the end applies after the rewind.
    waitFor(h, s -> s[AT_END] == 1.0 && s[PLAYING] == 0.0, 2);
    check("seek while at the end is true", VemraAudioNative.seek(h, 0.5), "false");
    double[] pending = VemraAudioNative.state(h);
    check("seek at the end leaves it stopped at the end with the target as position",
        pending[AT_END] == 1.0 && pending[PLAYING] == 0.0 && pending[POSITION] == 0.5,
        Arrays.toString(pending));
    check("play after that seek is true", VemraAudioNative.play(h), "false");
    double[] resumed = VemraAudioNative.state(h);
    check("playback starts at the target, not at 0",
        resumed[AT_END] == 0.0 && resumed[PLAYING] == 1.0 && resumed[POSITION] >= 0.5
            && resumed[POSITION] < 0.75,
        Arrays.toString(resumed));
    double[] low = {resumed[POSITION]};
    waitFor(h, s -> {
      low[0] = Math.min(low[0], s[POSITION]);
      return s[AT_END] == 1.0;
    }, 2);
    check("no position below the target after that play", low[0] >= 0.5, "lowest " + low[0]);
    VemraAudioNative.release(h);
  }

  // Right after play at the end: rewound, playing, no longer at the end; then it plays on.
  private void expectRewound(long h, String what) {
    double[] s = VemraAudioNative.state(h);
    check(what + ": rewound and playing",
        s[AT_END] == 0.0 && s[PLAYING] == 1.0 && s[POSITION] < 0.25, Arrays.toString(s));
    double[] on = waitFor(h, x -> x[POSITION] >= 0.3 || x[PLAYING] == 0.0, 2);
    check(what + ": plays on from the start", on != null && on[PLAYING] == 1.0,
        Arrays.toString(on));
  }

  private void playWhilePlayingAndPause(Path wav) {
    long h = VemraAudioNative.open(utf8(wav));
    VemraAudioNative.pause(h);
    VemraAudioNative.pause(h);
    double[] idle = VemraAudioNative.state(h);
    check("pause on a stopped sound changes nothing",
        Arrays.equals(idle, new double[] {0.0, 1.0, INITIAL_VOLUME, 0.0, 0.0}),
        Arrays.toString(idle));
    VemraAudioNative.play(h);
    double[] mid = waitFor(h, s -> s[POSITION] >= 0.3, 2);
    check("position advances while playing", mid != null, "timeout");
    check("play while playing is true", VemraAudioNative.play(h), "false");
    double[] still = VemraAudioNative.state(h);
    check("play while playing does not restart",
        still[PLAYING] == 1.0 && still[POSITION] >= 0.3, Arrays.toString(still));
    VemraAudioNative.pause(h);
    double[] paused = VemraAudioNative.state(h);
    check("pause stops at once", paused[PLAYING] == 0.0 && paused[AT_END] == 0.0,
        Arrays.toString(paused));
    double kept = paused[POSITION];
    VemraAudioNative.pause(h);
    // A mixing pass under way when pause landed may still move the cursor by one period
    // (10 ms); a pause that did not hold, or that rewound, moves it much further.
    double[] again = VemraAudioNative.state(h);
    check("a second pause keeps the position", Math.abs(again[POSITION] - kept) <= 0.05,
        kept + " then " + Arrays.toString(again));
    check("play after pause is true", VemraAudioNative.play(h), "false");
    double[] resumed = VemraAudioNative.state(h);
    check("play resumes from the paused position",
        resumed[PLAYING] == 1.0 && resumed[POSITION] >= kept && resumed[POSITION] < kept + 0.25,
        kept + " then " + Arrays.toString(resumed));
    VemraAudioNative.release(h);
  }

  private void seekCases(Path longWav) {
    long h = VemraAudioNative.open(utf8(longWav));
    check("seek: 2 s file opens with duration 2", VemraAudioNative.state(h)[DURATION] == 2.0,
        Arrays.toString(VemraAudioNative.state(h)));
    check("seek 1.5 is true", VemraAudioNative.seek(h, 1.5), "false");
    double[] s = VemraAudioNative.state(h);
    check("seek 1.5 reads back exactly 1.5 while paused",
        s[POSITION] == 1.5 && s[PLAYING] == 0.0, Arrays.toString(s));

    double[][] rejected = {{-0.001}, {Double.NaN}, {Double.POSITIVE_INFINITY},
        {Double.NEGATIVE_INFINITY}, {-Double.MAX_VALUE}};
    for (double[] r : rejected) {
      check("seek " + r[0] + " is false", !VemraAudioNative.seek(h, r[0]), "true");
      check("seek " + r[0] + " changes nothing", VemraAudioNative.state(h)[POSITION] == 1.5,
          Arrays.toString(VemraAudioNative.state(h)));
    }

    check("play after seek is true", VemraAudioNative.play(h), "false");
    double[] low = {Double.MAX_VALUE};
    double[] end = waitFor(h, x -> {
      low[0] = Math.min(low[0], x[POSITION]);
      return x[AT_END] == 1.0 && x[PLAYING] == 0.0;
    }, 2);
    check("playback continues from 1.5 to the end", end != null && low[0] >= 1.5,
        "lowest position " + low[0]);

    check("seek -0.0 is true", VemraAudioNative.seek(h, -0.0), "false");
    double[] zero = VemraAudioNative.state(h);
    check("seek -0.0 targets the start", zero[POSITION] == 0.0, Arrays.toString(zero));

    // Past the end: lands at the end instead of wrapping round to an unrelated point.
    VemraAudioNative.pause(h);
    for (double past : new double[] {7.0, 1e300}) {
      check("seek " + past + " (past the end) is true", VemraAudioNative.seek(h, past), "false");
      double[] at = VemraAudioNative.state(h);
      check("seek " + past + " reads back the duration", at[POSITION] == at[DURATION],
          Arrays.toString(at));
    }
    check("play after seeking past the end is true", VemraAudioNative.play(h), "false");
    double[] lowPast = {Double.MAX_VALUE};
    double[] stopped = waitFor(h, x -> {
      lowPast[0] = Math.min(lowPast[0], x[POSITION]);
      return x[AT_END] == 1.0 && x[PLAYING] == 0.0;
    }, 2);
    check("after a seek past the end it stops at the end and plays nothing",
        stopped != null && lowPast[0] == stopped[DURATION],
        "lowest position " + lowPast[0] + ", " + Arrays.toString(stopped));
    VemraAudioNative.release(h);
  }

  private void volumeCases(Path wav) {
    long h = VemraAudioNative.open(utf8(wav));
    float[] accepted = {0.0f, 1.0f, 0.25f, -0.0f};
    for (float v : accepted) {
      VemraAudioNative.volume(h, v);
      double got = VemraAudioNative.state(h)[VOLUME];
      check("volume " + v + " is taken",
          Double.doubleToRawLongBits(got) == Double.doubleToRawLongBits((double) v),
          "reads " + got);
    }
    float[] ignored = {Math.nextUp(1.0f), -0.5f, Float.NaN, Float.POSITIVE_INFINITY,
        Float.NEGATIVE_INFINITY, -Float.MIN_VALUE};
    for (float v : ignored) {
      VemraAudioNative.volume(h, v);
      double got = VemraAudioNative.state(h)[VOLUME];
      check("volume " + v + " is ignored (stays -0.0)",
          Double.doubleToRawLongBits(got) == Double.doubleToRawLongBits(-0.0), "reads " + got);
    }
    VemraAudioNative.release(h);
  }

  private void twoHandles(Path wav) {
    long a = VemraAudioNative.open(utf8(wav));
    long b = VemraAudioNative.open(utf8(wav));
    check("two opens of one file give two handles", a != 0 && b != 0 && a != b, a + " " + b);
    VemraAudioNative.play(a);
    VemraAudioNative.volume(a, 0.5f);
    double[] ahead = waitFor(a, s -> s[POSITION] >= 0.3, 2);
    double[] other = VemraAudioNative.state(b);
    check("playing one handle leaves the other stopped at 0 with its volume",
        ahead != null && Arrays.equals(other, new double[] {0.0, 1.0, INITIAL_VOLUME, 0.0, 0.0}),
        Arrays.toString(other));
    VemraAudioNative.release(a);
    check("the other handle plays after the first is released", VemraAudioNative.play(b),
        "false");
    double[] on = waitFor(b, s -> s[POSITION] >= 0.2, 2);
    check("the other handle advances on its own", on != null, "timeout");
    VemraAudioNative.release(b);
  }

  // Played on from a seek, the position must stop at the duration, as it does without a
  // seek, and never pass it or wrap round to 0. After a seek the MP3 decoder reads on past
  // the end of the music by the encoder's delay (1,105 frames), so more frames follow than the
  // length holds; and a file at another sample rate than the
  // output's must not lose its last frames to the conversion between the two. Position and
  // duration are the same single-precision division of a frame count by the rate, so a
  // cursor that ends at the length reads back as the duration exactly; one frame short is
  // at least 5.2e-6 s (at 192 kHz), far more than the 1.2e-7 s between floats near 1 s.
  private void seekThenPlayToTheEnd() throws Exception {
    record Case(String name, Path file, double target) {}
    List<Case> cases = new ArrayList<>();
    cases.add(new Case("CBR mp3 48 kHz stereo",
        encodeMp3(writeTone("end48.wav", 48000, 2, 3.0)), 2.5));
    cases.add(new Case("VBR mp3 44.1 kHz mono",
        encodeMp3(writeTone("end44.wav", 44100, 1, 3.0), "-V", "2"), 2.5));
    // 1.0 s is a whole number of frames at every rate, so the position reads it back exactly.
    Path wav8 = writeTone("seek8.wav", 8000, 1, 1.1);
    cases.add(new Case("wav 8 kHz mono", wav8, 1.0));
    cases.add(new Case("flac 8 kHz mono", encodeFlac(wav8), 1.0));
    int[][] mp3s = {{8000, 1}, {11025, 2}, {16000, 1}, {22050, 2}, {24000, 1}, {44100, 1},
        {48000, 2}};
    for (int[] m : mp3s) {
      Path tone = writeTone("seek" + m[0] + "-" + m[1] + ".wav", m[0], m[1], 1.1);
      cases.add(new Case("mp3 " + m[0] + " Hz " + (m[1] == 1 ? "mono" : "stereo"),
          encodeMp3(tone), 1.0));
    }
    for (Case c : cases) {
      String name = c.name() + ", seek " + c.target();
      long h = VemraAudioNative.open(utf8(c.file()));
      check(name + ": opens", h != 0, "handle 0");
      if (h == 0) {
        continue;
      }
      double duration = VemraAudioNative.state(h)[DURATION];
      check(name + ": is true", VemraAudioNative.seek(h, c.target()), "false");
      check(name + ": play after the seek is true", VemraAudioNative.play(h), "false");
      double[] range = {Double.MAX_VALUE, 0.0};
      double[] end = waitFor(h, s -> {
        range[0] = Math.min(range[0], s[POSITION]);
        range[1] = Math.max(range[1], s[POSITION]);
        return s[AT_END] == 1.0 && s[PLAYING] == 0.0;
      }, 2);
      check(name + ": plays to its end", end != null, "timeout");
      check(name + ": position at the end is the duration " + duration,
          end != null && end[POSITION] == duration && end[DURATION] == duration,
          Arrays.toString(end));
      check(name + ": position stays between the target and the duration while playing",
          range[0] >= c.target() && range[1] <= duration,
          "lowest " + range[0] + ", highest " + range[1] + ", duration " + duration);
      VemraAudioNative.release(h);
    }
  }

  // Far targets, up to the largest double, on a sound with a length (they land at its end)
  // and on one whose length the decoder cannot tell (nothing to clamp to). Their frame
  // indexes pass 2^63, which the engine reads back as a negative count, and 2^64, past which
  // no 64-bit frame exists at all. Every value of the state must stay a real reading.
  private void farSeeks() throws Exception {
    // Short, since the FLAC plays through from its start after such a seek.
    Path wav = writeTone("far48.wav", 48000, 2, 0.2);
    Map<String, Path> sounds = new LinkedHashMap<>();
    sounds.put("wav", wav);
    sounds.put("flac without a length", encodeFlacWithoutLength(wav));
    double[] targets = {2e14, 4e14, 1e25, 1e300, Double.MAX_VALUE};
    for (Map.Entry<String, Path> e : sounds.entrySet()) {
      for (double target : targets) {
        String name = e.getKey() + ", seek " + target;
        long h = VemraAudioNative.open(utf8(e.getValue()));
        check(name + ": opens", h != 0, "handle 0");
        if (h == 0) {
          continue;
        }
        double duration = VemraAudioNative.state(h)[DURATION];
        boolean knownLength = !e.getKey().contains("without");
        check(name + ": the file's length is " + (knownLength ? "known" : "unknown"),
            (duration > 0.0) == knownLength, "duration " + duration);
        check(name + ": is true", VemraAudioNative.seek(h, target), "false");
        List<double[]> seen = new ArrayList<>();
        seen.add(VemraAudioNative.state(h));
        check(name + ": play is true", VemraAudioNative.play(h), "false");
        double[] end = waitFor(h, s -> {
          seen.add(s);
          return s[AT_END] == 1.0 && s[PLAYING] == 0.0;
        }, 2);
        check(name + ": stops", end != null, "timeout");
        Predicate<double[]> sound = s -> Arrays.stream(s).allMatch(Double::isFinite)
            && (knownLength ? s[POSITION] == duration : s[POSITION] >= 0.0);
        double[] wrong = seen.stream().filter(sound.negate()).findFirst().orElse(null);
        check(name + ": every state finite, position " + (knownLength ? "the duration" : ">= 0"),
            wrong == null, seen.size() + " states, the first wrong: " + Arrays.toString(wrong));
        VemraAudioNative.release(h);
      }
    }
  }

  // ---------------------------------------------------------------- soak

  private void soak() throws Exception {
    Path wav = writeTone("tone48.wav", 48000, 2, 1.0);
    byte[] path = utf8(wav);
    VemraAudioNative.release(VemraAudioNative.open(path));
    int threadsBefore = engineThreads();
    int opened = 0;
    for (int i = 0; i < SOAK_CYCLES; i++) {
      long h = VemraAudioNative.open(path);
      if (h == 0) {
        break;
      }
      opened++;
      if (i % 20 == 0) {
        VemraAudioNative.play(h);
      }
      VemraAudioNative.release(h);
    }
    check(SOAK_CYCLES + " open/release cycles in one VM", opened == SOAK_CYCLES,
        "open failed at cycle " + opened);
    check("no engine thread left after the soak", engineThreads() == threadsBefore,
        engineThreads() + " engine threads, " + threadsBefore + " before");
  }

  // ---------------------------------------------------------------- silent

  // The library writes nothing, also not through the sound libraries it loads, which print to
  // the process's standard error, not to System.err. So the cases run in a second VM whose
  // descriptor 2 goes to a file, and that file must stay empty.
  private void silentStandardError(String library) throws Exception {
    Path errors = media.resolve("stderr.txt");
    String java = ProcessHandle.current().info().command().orElseThrow();
    Process child = new ProcessBuilder(java, "-Xcheck:jni", "-cp",
        System.getProperty("java.class.path"), VemraAudioTest.class.getName(), library,
        "silent-run")
        .redirectOutput(ProcessBuilder.Redirect.INHERIT)
        .redirectError(errors.toFile())
        .start();
    // Within the test's own time limit, so a hung child never outlives the test.
    if (!child.waitFor(240, TimeUnit.SECONDS)) {
      child.destroyForcibly().waitFor();
    }
    check("the cases of the second VM pass", child.exitValue() == 0, "exit " + child.exitValue());
    String written = Files.readString(errors);
    List<String> lines = written.lines().toList();
    check("nothing on standard error", written.isEmpty(), lines.size() + " lines, the first:\n"
        + String.join("\n", lines.subList(0, Math.min(5, lines.size()))));
  }

  // Every export on every path: opens of each format, the transport to the end and past it,
  // and opens that fail after the engine has started or before it would.
  private void silentRun() throws Exception {
    Path wav = writeTone("quiet48.wav", 48000, 2, 0.5);
    for (Path file : new Path[] {wav, encodeFlac(wav), encodeMp3(wav)}) {
      long h = VemraAudioNative.open(utf8(file));
      check(file.getFileName() + ": opens", h != 0, "handle 0");
      if (h == 0) {
        continue;
      }
      VemraAudioNative.volume(h, 0.5f);
      check(file.getFileName() + ": play is true", VemraAudioNative.play(h), "false");
      check(file.getFileName() + ": seek is true", VemraAudioNative.seek(h, 0.25), "false");
      VemraAudioNative.pause(h);
      check(file.getFileName() + ": play after pause is true", VemraAudioNative.play(h), "false");
      check(file.getFileName() + ": plays to its end",
          waitFor(h, s -> s[AT_END] == 1.0 && s[PLAYING] == 0.0, 2) != null, "timeout");
      check(file.getFileName() + ": seek past the end is true", VemraAudioNative.seek(h, 9.0),
          "false");
      check(file.getFileName() + ": play at the end is true", VemraAudioNative.play(h), "false");
      VemraAudioNative.release(h);
    }
    byte[][] refused = {
      filled(32768),
      copyToRawName(wav, new byte[] {'s', (byte) 0x80, 'x'}),
      utf8(media.resolve("missing.wav")),
      utf8(Files.writeString(media.resolve("notes.mp3"), "not audio\n")),
      new byte[0],
      null,
    };
    for (byte[] name : refused) {
      long h = VemraAudioNative.open(name);
      check("refused open returns 0", h == 0, "handle " + h);
      VemraAudioNative.release(h);
    }
  }

  // ---------------------------------------------------------------- helpers

  private void check(String name, boolean ok, String detail) {
    if (ok) {
      passed++;
    } else {
      failed++;
      System.out.println("FAIL " + name + ": " + detail);
    }
  }

  // Polls the state until it meets the condition or the deadline passes (then null). A
  // period of 0 spins, to catch short states of the mixing thread.
  private static double[] waitFor(long h, Predicate<double[]> condition, long periodMillis) {
    long start = System.nanoTime();
    while (System.nanoTime() - start < DEADLINE_NANOS) {
      double[] s = VemraAudioNative.state(h);
      if (condition.test(s)) {
        return s;
      }
      if (periodMillis > 0) {
        try {
          Thread.sleep(periodMillis);
        } catch (InterruptedException e) {
          Thread.currentThread().interrupt();
          return null;
        }
      }
    }
    return null;
  }

  private double[] openAndRead(Path file) {
    long h = VemraAudioNative.open(utf8(file));
    if (h == 0) {
      return null;
    }
    double[] s = VemraAudioNative.state(h);
    VemraAudioNative.release(h);
    return s;
  }

  // The audio engine's threads are created by native code on this (the main) thread and so
  // carry its name; the VM names every thread of its own.
  private static int engineThreads() throws IOException {
    String mine = Files.readString(Path.of("/proc/thread-self/comm")).strip();
    int count = 0;
    try (Stream<Path> tasks = Files.list(Path.of("/proc/self/task"))) {
      for (Path t : tasks.toList()) {
        try {
          if (Files.readString(t.resolve("comm")).strip().equals(mine)) {
            count++;
          }
        } catch (IOException gone) {
          // The thread ended while the list was read.
        }
      }
    }
    return count;
  }

  // What each open descriptor names. The VM's own threads read kernel files under /proc and
  // /sys now and then (the compiler threads read the memory limits of the process's control
  // group while they decide how many of them to run), and the listing holds descriptors of
  // its own there, so those are left out: one of them open at either count is no leak.
  static List<String> openDescriptors() throws IOException {
    List<String> targets = new ArrayList<>();
    try (Stream<Path> fds = Files.list(Path.of("/proc/self/fd"))) {
      for (Path fd : fds.toList()) {
        String target;
        try {
          target = Files.readSymbolicLink(fd).toString();
        } catch (IOException closed) {
          continue;
        }
        if (!target.startsWith("/proc/") && !target.startsWith("/sys/")) {
          targets.add(fd.getFileName() + " -> " + target);
        }
      }
    }
    return targets;
  }

  private static byte[] utf8(Path p) {
    return p.toString().getBytes(StandardCharsets.UTF_8);
  }

  private static byte[] filled(int length) {
    byte[] b = new byte[length];
    Arrays.fill(b, (byte) 'a');
    b[0] = '/';
    return b;
  }

  private static byte[] concat(byte[] a, byte[] b) {
    byte[] r = Arrays.copyOf(a, a.length + b.length);
    System.arraycopy(b, 0, r, a.length, b.length);
    return r;
  }

  private static byte[] insertZero(byte[] a, int at) {
    return concat(concat(Arrays.copyOf(a, at), new byte[] {0}),
        Arrays.copyOfRange(a, at, a.length));
  }

  private Path writeTone(String name, int rate, int channels, double seconds) throws IOException {
    return writeTone(media.resolve(name), rate, channels, seconds);
  }

  /** Writes a 440 Hz sine as 16-bit PCM WAV. */
  static Path writeTone(Path file, int rate, int channels, double seconds) throws IOException {
    int frames = (int) Math.round(rate * seconds);
    int dataBytes = frames * channels * 2;
    ByteBuffer b = ByteBuffer.allocate(44 + dataBytes).order(ByteOrder.LITTLE_ENDIAN);
    b.put("RIFF".getBytes(StandardCharsets.US_ASCII)).putInt(36 + dataBytes);
    b.put("WAVEfmt ".getBytes(StandardCharsets.US_ASCII)).putInt(16);
    b.putShort((short) 1).putShort((short) channels).putInt(rate);
    b.putInt(rate * channels * 2).putShort((short) (channels * 2)).putShort((short) 16);
    b.put("data".getBytes(StandardCharsets.US_ASCII)).putInt(dataBytes);
    for (int i = 0; i < frames; i++) {
      short v = (short) Math.round(0.3 * 32767 * Math.sin(2 * Math.PI * 440 * i / rate));
      for (int c = 0; c < channels; c++) {
        b.putShort(v);
      }
    }
    return Files.write(file, b.array());
  }

  private static Path encodeFlac(Path wav) throws Exception {
    Path out = wav.resolveSibling(wav.getFileName() + ".flac");
    run(System.getenv("FLAC"), "--silent", "-f", "-o", out.toString(), wav.toString());
    return out;
  }

  // Encoded from standard input, which cannot be rewound, so the stream's header is written
  // before the length is known and keeps 0 for it, as a FLAC written by a pipe does.
  private static Path encodeFlacWithoutLength(Path wav) throws Exception {
    Path out = wav.resolveSibling(wav.getFileName() + ".nolength.flac");
    Process p = new ProcessBuilder(System.getenv("FLAC"), "--silent", "--ignore-chunk-sizes",
        "-c", "-")
        .redirectInput(wav.toFile())
        .redirectOutput(out.toFile())
        .redirectError(ProcessBuilder.Redirect.DISCARD)
        .start();
    if (p.waitFor() != 0) {
      throw new IOException("flac exited with " + p.exitValue() + " for " + wav);
    }
    return out;
  }

  static Path encodeMp3(Path wav, String... options) throws Exception {
    Path out = wav.resolveSibling(wav.getFileName() + ".mp3");
    List<String> command = new ArrayList<>(List.of(System.getenv("LAME"), "--silent"));
    command.addAll(List.of(options));
    command.addAll(List.of(wav.toString(), out.toString()));
    run(command.toArray(String[]::new));
    return out;
  }

  private static double soxiDuration(Path file) throws Exception {
    return Double.parseDouble(run(System.getenv("SOXI"), "-D", file.toString()).strip());
  }

  // Copies a file to a name given as raw bytes, which Java's own file API cannot spell when
  // they are not UTF-8: the shell's printf writes the bytes from octal escapes.
  private byte[] copyToRawName(Path source, byte[] name) throws Exception {
    StringBuilder escaped = new StringBuilder();
    for (byte c : name) {
      escaped.append(String.format("\\%03o", c & 0xFF));
    }
    run("/bin/sh", "-c", "cp -- \"$1\" \"$2/$(printf \"$3\")\"", "sh", source.toString(),
        media.toString(), escaped.toString());
    return concat(concat(utf8(media), new byte[] {'/'}), name);
  }

  private static String run(String... command) throws Exception {
    Process p = new ProcessBuilder(command).redirectErrorStream(true).start();
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    p.getInputStream().transferTo(out);
    int code = p.waitFor();
    String text = out.toString(StandardCharsets.UTF_8);
    if (code != 0) {
      throw new IOException(String.join(" ", command) + " exited with " + code + ": " + text);
    }
    return text;
  }
}
