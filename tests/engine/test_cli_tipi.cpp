// A camera card and a camcorder's clips through the real binary: every RAW
// kind dated by its EXIF, each video kind by its own header where it keeps a
// date, and by its name where it does not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "filmati_fatti.hpp"
#include "foto_grezze.hpp"
#include "kivora/comune.hpp"
#include "support.hpp"

namespace kivora {
namespace {

TEST(CliTipi, OgniTipoNellaSuaCartella) {
  prova::CartellaTemp t;
  const fs::path card = t / "Card";
  std::vector<std::string> attesi;
  int numero = 1000;
  for (std::string_view est : prova::tipi_grezzi()) {
    // Cameras write upper-case names.
    std::string nome = "IMG_" + std::to_string(++numero) + std::string(est);
    for (char& c : nome) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    prova::Grezza g;
    g.modello = nome;  // identical files would be duplicates
    prova::scrivi(card / "DCIM" / nome, prova::foto_grezza(est, g));
    attesi.push_back("2019/08 - August/" + nome);
  }
  prova::scrivi(card / "DCIM" / "CRW_0001.CRW", prova::crw("2019:08:17 10:20:30"));
  attesi.push_back("2019/08 - August/CRW_0001.CRW");
  // 2019-08-05 10:13:20 UTC, given as an instant by Matroska and ASF: a
  // month away from either end, so it lands in August in any zone.
  const std::int64_t istante = 1'565'000'000;
  prova::Matroska mkv;
  mkv.ns_dal_2001 = (istante - 978'307'200) * 1'000'000'000;
  prova::scrivi(card / "clip.mkv", prova::matroska(mkv));
  mkv.tipo = "webm";
  mkv.info_dopo_grappolo = true;
  prova::scrivi(card / "clip.webm", prova::matroska(mkv));
  prova::scrivi(card / "clip.wmv",
                prova::wmv(static_cast<std::uint64_t>(istante + 11'644'473'600) * 10'000'000));
  prova::scrivi(card / "clip.avi", prova::avi("Wed Aug 17 11:42:43 2005"));
  prova::scrivi(card / "PRIVATE/AVCHD/BDMV/STREAM/00000.MTS", prova::avchd({}));
  prova::Avchd a188;
  a188.pacchetto_188 = true;
  prova::scrivi(card / "00001.m2ts", prova::avchd(a188));
  // No date inside: the name's date, or none.
  prova::scrivi(card / "VID_20180704_101010.mpg", std::string("\x00\x00\x01\xBA", 4));
  prova::scrivi(card / "VID_20170102_030405.mpeg", std::string("\x00\x00\x01\xBA\x44", 5));
  prova::scrivi(card / "VID_20160203_040506.3g2", "");
  prova::scrivi(card / "IMG_20150607_080910.avif", "not really");
  prova::scrivi(card / "photo.jxl", std::string("\xFF\x0A", 2));
  prova::scrivi(card / "notes.txt", "not a photo");
  attesi.insert(attesi.end(), {
                                  "2005/08 - August/clip.avi",
                                  "2012/03 - March/00000.MTS",
                                  "2012/03 - March/00001.m2ts",
                                  "2015/06 - June/IMG_20150607_080910.avif",
                                  "2016/02 - February/VID_20160203_040506.3g2",
                                  "2017/01 - January/VID_20170102_030405.mpeg",
                                  "2018/07 - July/VID_20180704_101010.mpg",
                                  "2019/08 - August/clip.mkv",
                                  "2019/08 - August/clip.webm",
                                  "2019/08 - August/clip.wmv",
                                  "Unknown date/photo.jxl",
                                  "_kivora_log.csv",
                                  "_kivora_report.csv",
                              });
  std::sort(attesi.begin(), attesi.end());

  const fs::path dest = t / "Organized";
  const auto r = prova::esegui(prova::motore(),
                               {"--source", card.string(), "--dest", dest.string(), "--no-place"});
  ASSERT_EQ(r.stato, 0) << r.out << r.err;
  EXPECT_EQ(prova::elenco(dest), attesi);
  const auto esito = prova::riepilogo(r.out);
  ASSERT_TRUE(esito.is_object()) << r.out;
  EXPECT_EQ(esito["totale"], attesi.size() - 2);  // without the log and the report
  EXPECT_EQ(esito["conta"]["data_metadati"], prova::tipi_grezzi().size() + 7);
  EXPECT_EQ(esito["conta"]["data_nome"], 4);
  EXPECT_EQ(esito["conta"]["senza_data"], 1);
}

// A phone's HEIC file: its Exif item located by the meta box, in the mdat.
std::string heic(const std::string& data) {
  using prova::be32_grezza;
  using prova::scatola;
  const prova::ScrittoreTiff t(true);
  const std::string item = be32_grezza(6) + std::string("Exif\0\0", 6) +
                           t.blocco(42, "", {t.ascii(271, "Phone")}, {t.ascii(36867, data)});
  const std::string ftyp = scatola("ftyp", std::string("heic\0\0\0\0mif1heic", 16));
  const auto meta = [&](std::uint32_t da) {
    const std::string infe = scatola("infe", std::string("\2\0\0\0\0\1\0\0Exif\0", 13));
    const std::string iinf = scatola("iinf", std::string("\0\0\0\0\0\1", 6) + infe);
    const std::string iloc =
        scatola("iloc", std::string("\0\0\0\0\x44\0\0\1\0\1\0\0\0\1", 14) + be32_grezza(da) +
                            be32_grezza(std::uint32_t(item.size())));
    return scatola("meta", std::string(4, '\0') + iinf + iloc);
  };
  const auto da = std::uint32_t(ftyp.size() + meta(0).size() + 8);
  return ftyp + meta(da) + scatola("mdat", item + std::string(4096, 'x'));
}

// Phones name HEIC files .jpg; bytes that are no image are dated as files
// without metadata, whatever their name says.
TEST(CliTipi, IlTipoDaiByteNonDalNome) {
  prova::CartellaTemp t;
  const fs::path card = t / "Card";
  prova::scrivi(card / "IMG_0001.JPG", heic("2021:05:06 07:08:09"));
  prova::scrivi(card / "IMG_0002.HEIC", heic("2022:03:04 05:06:07"));
  prova::scrivi(card / "IMG_20150607_080910.jpg", "R" + std::string(5000, '\x5A'));
  prova::scrivi(card / "IMG_20160203_040506.heic", "R" + std::string(5000, '\x5B'));
  const fs::path dest = t / "Organized";
  const auto r = prova::esegui(prova::motore(),
                               {"--source", card.string(), "--dest", dest.string(), "--no-place"});
  ASSERT_EQ(r.stato, 0) << r.out << r.err;
  const std::vector<std::string> attesi = {
      "2015/06 - June/IMG_20150607_080910.jpg",
      "2016/02 - February/IMG_20160203_040506.heic",
      "2021/05 - May/IMG_0001.JPG",
      "2022/03 - March/IMG_0002.HEIC",
      "_kivora_log.csv",
      "_kivora_report.csv",
  };
  EXPECT_EQ(prova::elenco(dest), attesi);
  const auto esito = prova::riepilogo(r.out);
  ASSERT_TRUE(esito.is_object()) << r.out;
  EXPECT_EQ(esito["conta"]["data_metadati"], 2);
  EXPECT_EQ(esito["conta"]["data_nome"], 2);
}

}  // namespace
}  // namespace kivora
