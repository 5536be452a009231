// Reads a ZIP archive the way the desktop application does, with java.util.zip.ZipFile,
// or, given "stream" after the archive, front to back with java.util.zip.ZipInputStream,
// as a reader without the central directory does. Prints one tab-separated line per
// entry, in central-directory or in archive order:
// name (UTF-8 bytes in hex), directory flag, method, size, compressed size, CRC-32 from
// the archive, CRC-32 of the bytes read, number of bytes read, SHA-256 of the bytes read.
import java.io.BufferedInputStream;
import java.io.File;
import java.io.FileInputStream;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.security.MessageDigest;
import java.util.Enumeration;
import java.util.HexFormat;
import java.util.zip.CRC32;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;
import java.util.zip.ZipInputStream;

public final class ZipCheck {
  private static final byte[] buffer = new byte[1 << 20];

  public static void main(String[] args) throws Exception {
    if (args.length > 1 && args[1].equals("stream")) {
      try (ZipInputStream zip = new ZipInputStream(
               new BufferedInputStream(new FileInputStream(args[0]), 1 << 20),
               StandardCharsets.UTF_8)) {
        ZipEntry entry;
        while ((entry = zip.getNextEntry()) != null) {
          // The sizes and CRC-32 of the local header are complete once the entry is read.
          print(entry, zip);
        }
      }
      return;
    }
    try (ZipFile zip = new ZipFile(new File(args[0]), StandardCharsets.UTF_8)) {
      Enumeration<? extends ZipEntry> entries = zip.entries();
      while (entries.hasMoreElements()) {
        ZipEntry entry = entries.nextElement();
        try (InputStream in = zip.getInputStream(entry)) {
          print(entry, in);
        }
      }
    }
  }

  private static void print(ZipEntry entry, InputStream in) throws Exception {
    CRC32 crc = new CRC32();
    MessageDigest sha = MessageDigest.getInstance("SHA-256");
    long count = 0;
    int n;
    while ((n = in.read(buffer)) > 0) {
      crc.update(buffer, 0, n);
      sha.update(buffer, 0, n);
      count += n;
    }
    System.out.println(String.join("\t",
        HexFormat.of().formatHex(entry.getName().getBytes(StandardCharsets.UTF_8)),
        entry.isDirectory() ? "dir" : "file",
        Integer.toString(entry.getMethod()),
        Long.toString(entry.getSize()),
        Long.toString(entry.getCompressedSize()),
        Long.toString(entry.getCrc()),
        Long.toString(crc.getValue()),
        Long.toString(count),
        HexFormat.of().formatHex(sha.digest())));
  }
}
