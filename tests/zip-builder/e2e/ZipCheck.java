// Reads a ZIP archive the way the desktop application does, with java.util.zip.ZipFile,
// and prints one tab-separated line per entry in central-directory order:
// name (UTF-8 bytes in hex), directory flag, method, size, compressed size, CRC-32 from
// the archive, CRC-32 of the bytes read, number of bytes read, SHA-256 of the bytes read.
import java.io.File;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.security.MessageDigest;
import java.util.Enumeration;
import java.util.HexFormat;
import java.util.zip.CRC32;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;

public final class ZipCheck {
  public static void main(String[] args) throws Exception {
    HexFormat hex = HexFormat.of();
    byte[] buffer = new byte[1 << 20];
    try (ZipFile zip = new ZipFile(new File(args[0]), StandardCharsets.UTF_8)) {
      Enumeration<? extends ZipEntry> entries = zip.entries();
      while (entries.hasMoreElements()) {
        ZipEntry entry = entries.nextElement();
        CRC32 crc = new CRC32();
        MessageDigest sha = MessageDigest.getInstance("SHA-256");
        long count = 0;
        try (InputStream in = zip.getInputStream(entry)) {
          int n;
          while ((n = in.read(buffer)) > 0) {
            crc.update(buffer, 0, n);
            sha.update(buffer, 0, n);
            count += n;
          }
        }
        System.out.println(String.join("\t",
            hex.formatHex(entry.getName().getBytes(StandardCharsets.UTF_8)),
            entry.isDirectory() ? "dir" : "file",
            Integer.toString(entry.getMethod()),
            Long.toString(entry.getSize()),
            Long.toString(entry.getCompressedSize()),
            Long.toString(entry.getCrc()),
            Long.toString(crc.getValue()),
            Long.toString(count),
            hex.formatHex(sha.digest())));
      }
    }
  }
}
