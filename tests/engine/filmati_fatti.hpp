// Video headers built byte by byte, each holding a capture date where its
// container keeps one: Matroska/WebM, AVI, ASF (WMV) and AVCHD transport
// streams. Header-only, shared by the readers' tests and the command-line
// tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kivora::prova {

inline std::string le_f(std::uint64_t v, int byte) {
  std::string r;
  for (int i = 0; i < byte; ++i) r += char(v >> (8 * i));
  return r;
}
inline std::string be_f(std::uint64_t v, int byte) {
  std::string r;
  for (int i = byte - 1; i >= 0; --i) r += char(v >> (8 * i));
  return r;
}

// ---- Matroska / WebM ----

// An EBML element: its ID as written (marker bits included), its size in
// eight bytes, or "unknown" when `ignota`.
inline std::string ebml(std::uint32_t id, const std::string& dati, bool ignota = false) {
  std::string r;
  for (int i = 3; i >= 0; --i) {
    if (char(id >> (8 * i)) != 0 || !r.empty()) r += char(id >> (8 * i));
  }
  r += ignota ? std::string("\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8) : "\x01" + be_f(dati.size(), 7);
  return r + dati;
}

struct Matroska {
  std::int64_t ns_dal_2001 = 0;  // DateUTC
  bool con_data = true;
  std::string tipo = "matroska";    // or "webm"
  bool info_dopo_grappolo = false;  // Info after the media, found through the index
  bool segmento_ignoto = false;     // a segment of unknown size, as live writers leave it
};

inline std::string matroska(const Matroska& m) {
  const std::string testa = ebml(0x1A45DFA3, ebml(0x4286, "\x01") + ebml(0x4282, m.tipo));
  std::string info_dati = ebml(0x2AD7B1, be_f(1'000'000, 3));
  if (m.con_data) info_dati += ebml(0x4461, be_f(std::uint64_t(m.ns_dal_2001), 8));
  info_dati += ebml(0x4D80, "kivora-test");
  const std::string info = ebml(0x1549A966, info_dati);
  const std::string grappolo =
      ebml(0x1F43B675, ebml(0xE7, "\x00") + ebml(0xA3, std::string(4000, 'v')));
  const std::string tracce = ebml(0x1654AE6B, ebml(0xAE, ebml(0xD7, "\x01")));
  const auto indice = [&](std::uint64_t pos) {
    return ebml(0x114D9B74,
                ebml(0x4DBB, ebml(0x53AB, "\x15\x49\xA9\x66") + ebml(0x53AC, be_f(pos, 8))));
  };
  std::string segmento;
  if (m.info_dopo_grappolo) {
    const std::size_t lung_indice = indice(0).size();
    segmento = indice(lung_indice + tracce.size() + grappolo.size()) + tracce + grappolo + info;
  } else {
    segmento = tracce + info + grappolo;
  }
  return testa + ebml(0x18538067, segmento, m.segmento_ignoto);
}

// ---- AVI ----

inline std::string pezzo_riff(const std::string& id, const std::string& dati) {
  std::string r = id + le_f(dati.size(), 4) + dati;
  if (dati.size() & 1) r += '\0';
  return r;
}

// An AVI whose date text `idit` stands in the header list, or at the top
// level after the media when `in_testa` is false; no date when empty.
inline std::string avi(const std::string& idit, bool in_testa = true) {
  std::string hdrl = "hdrl" + pezzo_riff("avih", std::string(56, '\0')) +
                     pezzo_riff("LIST", "strl" + pezzo_riff("strh", std::string(56, '\0')));
  if (!idit.empty() && in_testa) hdrl += pezzo_riff("IDIT", idit);
  std::string corpo = "AVI " + pezzo_riff("LIST", hdrl) +
                      pezzo_riff("LIST", "movi" + pezzo_riff("00dc", std::string(5001, 'f')));
  if (!idit.empty() && !in_testa) corpo += pezzo_riff("IDIT", idit);
  return "RIFF" + le_f(corpo.size(), 4) + corpo;
}

// ---- ASF (WMV) ----

inline const std::string GUID_ASF_TESTA(
    "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16);
inline const std::string GUID_ASF_PROPRIETA(
    "\xA1\xDC\xAB\x8C\x47\xA9\xCF\x11\x8E\xE4\x00\xC0\x0C\x20\x53\x65", 16);
inline const std::string GUID_ASF_DATI(
    "\x36\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16);

inline std::string oggetto_asf(const std::string& guid, const std::string& dati) {
  return guid + le_f(24 + dati.size(), 8) + dati;
}

// A WMV whose file properties give `filetime` (100 ns since 1601 UTC) as its
// creation date, after another header object.
inline std::string wmv(std::uint64_t filetime) {
  const std::string altro = oggetto_asf(std::string(16, '\x5A'), std::string(30, 'x'));
  const std::string proprieta = oggetto_asf(
      GUID_ASF_PROPRIETA, std::string(16, '\x11') + le_f(0, 8) + le_f(filetime, 8) + le_f(1, 8) +
                              le_f(0, 8) + le_f(0, 8) + le_f(0, 8) + le_f(2, 4) + le_f(3200, 4) +
                              le_f(3200, 4) + le_f(128000, 4));
  const std::string testa =
      oggetto_asf(GUID_ASF_TESTA, le_f(2, 4) + "\x01\x02" + altro + proprieta);
  return testa + oggetto_asf(GUID_ASF_DATI, std::string(16, '\x22') + std::string(3200, 'd'));
}

// ---- AVCHD transport stream ----

inline std::uint32_t crc_mpeg(const std::string& s) {
  std::uint32_t c = 0xFFFFFFFF;
  for (char b : s) {
    c ^= std::uint32_t(static_cast<unsigned char>(b)) << 24;
    for (int i = 0; i < 8; ++i) c = c & 0x80000000 ? (c << 1) ^ 0x04C11DB7 : c << 1;
  }
  return c;
}

// The 188-byte packets of stream `pid` carrying `dati`, the first marked as
// a unit's start; the last filled out by its adaptation field.
inline std::vector<std::string> pacchetti_ts(std::uint16_t pid, const std::string& dati,
                                             int& contatore) {
  std::vector<std::string> r;
  for (std::size_t p = 0; p < dati.size() || r.empty(); p += 184) {
    const std::string parte = dati.substr(p, 184);
    std::string t;
    t += '\x47';
    t += char((r.empty() ? 0x40 : 0) | (pid >> 8));
    t += char(pid & 0xFF);
    if (parte.size() == 184) {
      t += char(0x10 | (contatore++ & 0x0F));
    } else {
      t += char(0x30 | (contatore++ & 0x0F));
      const std::size_t af = 183 - parte.size();
      t += char(af);
      if (af > 0) t += '\0' + std::string(af - 1, '\xFF');
    }
    r.push_back(t + parte);
  }
  return r;
}

// An AVCHD clip: PAT, PMT naming an H.264 stream, then that stream's first
// PES packet whose SEI carries the recording time `anno`-`mese`-`giorno`
// `ora`:`minuto`:`secondo` in BCD, split across two packets and with a value
// that the encoder had to escape before it. 192-byte packets (a time stamp
// before each) unless `pacchetto_188`; no date when `con_data` is false.
struct Avchd {
  int anno = 2012, mese = 3, giorno = 4, ora = 15, minuto = 16, secondo = 17;
  bool con_data = true;
  bool pacchetto_188 = false;
};

inline std::string avchd(const Avchd& a) {
  const auto bcd = [](int v) { return char(((v / 10) << 4) | (v % 10)); };
  const auto sezione = [](std::string s) {
    const std::uint32_t c = crc_mpeg(s);
    return std::string(1, '\0') + s + be_f(c, 4);
  };
  const std::string pat =
      sezione(std::string("\x00\xB0\x0D\x00\x01\xC1\x00\x00\x00\x01\xE1\x00", 12));
  const std::string pmt = sezione(
      std::string("\x02\xB0\x12\x00\x01\xC1\x00\x00\xF0\x11\xF0\x00\x1B\xF0\x11\xF0\x00", 17));
  std::string mdpm =
      std::string("\x17\xEE\x8C\x60\xF8\x4D\x11\xD9\x8C\xD6\x08\x00\x20\x0C\x9A\x66", 16) + "MDPM";
  std::string voci;
  int n = 0;
  // A value whose bytes 00 00 01 the encoder escapes as 00 00 03 01.
  voci += std::string("\x13\x00\x00\x03\x01\x00", 6), ++n;
  if (a.con_data) {
    voci += std::string("\x18\x42", 2) + bcd(a.anno / 100) + bcd(a.anno % 100) + bcd(a.mese), ++n;
    voci += std::string("\x19", 1) + bcd(a.giorno) + bcd(a.ora) + bcd(a.minuto) + bcd(a.secondo),
        ++n;
  }
  mdpm += char(n) + voci;
  const std::string sei =
      std::string("\x00\x00\x00\x01\x06\x05", 6) + char(mdpm.size() - 1) + mdpm + "\x80";
  const std::string aud("\x00\x00\x00\x01\x09\xF0", 6);
  const std::string riempitivo = std::string("\x00\x00\x00\x01\x0C", 5) + std::string(140, '\xFF');
  const std::string es =
      aud + riempitivo + sei + std::string("\x00\x00\x00\x01\x65", 5) + std::string(600, '\x88');
  const std::string pes =
      std::string("\x00\x00\x01\xE0\x00\x00\x80\x80\x05\x21\x00\x01\x00\x01", 14) + es;
  int c0 = 0, c1 = 0, c2 = 0;
  std::vector<std::string> tutti = pacchetti_ts(0, pat, c0);
  for (auto& p : pacchetti_ts(0x100, pmt, c1)) tutti.push_back(p);
  for (auto& p : pacchetti_ts(0x1011, pes, c2)) tutti.push_back(p);
  std::string r;
  std::uint32_t orologio = 0;
  for (const std::string& p : tutti) {
    if (!a.pacchetto_188) r += be_f(orologio += 1000, 4);
    r += p;
  }
  return r;
}

}  // namespace kivora::prova
