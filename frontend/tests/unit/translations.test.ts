import { describe, expect, it } from "vitest";
import { Translations } from "../../src/i18n/dictionaries";
import { makeT } from "../../src/i18n/translate";

const SECTIONS: [string, number][] = [
  ["app", 1], ["home", 13], ["conn", 22], ["host", 28], ["session", 52], ["fp", 7], ["settings", 44],
  ["chatPanel", 5], ["transfer", 22], ["unattended", 12], ["peers", 18], ["history", 8], ["aboutDialog", 9],
  ["auditLog", 12], ["status", 8], ["common", 9], ["onboarding", 13], ["update", 8],
];

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe("dictionaries", () => {
  it.each(["en", "tr"] as const)("%s has the 18 sections with their key counts, 291 keys, no empty text", (lang) => {
    const dict = Translations[lang];
    expect(Object.entries(dict).map(([s, keys]) => [s, Object.keys(keys).length])).toEqual(SECTIONS);
    const texts = Object.values(dict).flatMap((s) => Object.values(s));
    expect(texts).toHaveLength(291);
    for (const text of texts) expect(text.trim()).not.toBe("");
  });

  it("both languages hold the same keys in the same order with the same placeholders", () => {
    for (const [section, keys] of Object.entries(Translations.en)) {
      expect(Object.keys(Translations.tr[section])).toEqual(Object.keys(keys));
      for (const [key, text] of Object.entries(keys)) {
        expect(placeholders(Translations.tr[section][key]), `${section}.${key}`).toEqual(placeholders(text));
      }
    }
  });

  it("uses only the known placeholder names", () => {
    const all = Object.values(Translations).flatMap((d) => Object.values(d).flatMap((s) => Object.values(s)));
    const names = new Set(all.flatMap(placeholders));
    for (const n of names) expect(["n", "max", "frames", "size", "year", "count", "filename", "host", "preset", "chosen", "reason"]).toContain(n);
  });

  it("writes the Turkish texts with Turkish letters, the update texts included", () => {
    const update = Object.values(Translations.tr.update).join(" ");
    expect(update).toMatch(/[ıİşğüöçÇÖŞ]/);
    const rest = Object.entries(Translations.tr).filter(([s]) => s !== "update").flatMap(([, k]) => Object.values(k)).join(" ");
    expect(rest).toMatch(/[ıİşğüöçÇÖ]/);
  });

  it.each([
    ["en", "app.subtitle", "Secure Remote Desktop"],
    ["en", "home.shareScreen", "Share Screen"],
    ["en", "conn.reconnectAttempt", "Attempt {n} of {max}"],
    ["en", "session.savedRecording", "Saved: {frames} frames, {size}MB"],
    ["en", "auditLog.exported", "Exported {count} records to {filename}"],
    ["en", "common.mAgo", "{n}m ago"],
    ["en", "common.hAgo", "{n}h ago"],
    ["en", "common.dAgo", "{n}d ago"],
    ["en", "settings.recordingsDirPlaceholder", "(default: VuzeRuduze/recordings)"],
    ["en", "aboutDialog.title", "About VuzeRuduze"],
    ["en", "onboarding.welcome", "Welcome to VuzeRuduze"],
    ["en", "aboutDialog.protocols", "QUIC transport • Noise protocol encryption • H.264 codec"],
    ["en", "session.rec", "REC"],
    ["en", "status.relayed", "Relayed"],
    ["en", "update.dismiss", "Later"],
    ["tr", "app.subtitle", "Güvenli Uzak Masaüstü"],
    ["tr", "home.shareScreen", "Ekran Paylaş"],
    ["tr", "status.connected", "Bağlı"],
    ["tr", "common.on", "AÇIK"],
    ["tr", "common.off", "KAPALI"],
    ["tr", "transfer.dropHere", "Transfer etmek için dosyaları buraya bırakın"],
    ["tr", "update.available", "Güncelleme mevcut"],
    ["tr", "update.downloading", "İndiriliyor..."],
    ["tr", "update.restart", "Şimdi Yeniden Başlat"],
    ["tr", "update.upToDate", "Güncelsiniz!"],
    ["tr", "conn.reconnectAttempt", "Deneme {n} / {max}"],
    ["tr", "session.savedRecording", "Kaydedildi: {frames} kare, {size}MB"],
    ["tr", "auditLog.exported", "{count} kayıt {filename} dosyasına aktarıldı"],
    ["tr", "common.mAgo", "{n} dk önce"],
    ["tr", "common.hAgo", "{n} sa önce"],
    ["tr", "common.dAgo", "{n} gün önce"],
    ["tr", "settings.recordingsDirPlaceholder", "(varsayılan: VuzeRuduze/recordings)"],
    ["tr", "aboutDialog.title", "VuzeRuduze Hakkında"],
    ["tr", "onboarding.welcome", "VuzeRuduze'a Hoş Geldiniz"],
    ["tr", "aboutDialog.protocols", "QUIC aktarım • Noise protokol şifreleme • H.264 codec"],
    ["tr", "session.rec", "KYT"],
  ] as const)("%s %s is %j", (lang, key, text) => {
    expect(makeT(lang)(key)).toBe(text);
  });

  it.each(["conn.idPlaceholder", "conn.supportIdPlaceholder", "conn.addrPlaceholder", "session.rtt"])(
    "%s is the same in both languages",
    (key) => expect(makeT("tr")(key)).toBe(makeT("en")(key)),
  );

  it.each([
    ["conn.relayDesc", /^Routing via \S+ relay$/, /^\S+ aktarıcısı üzerinden yönlendiriliyor$/],
    ["aboutDialog.techStack", /./, /ile geliştirildi$/],
  ])("%s has the required form in both languages", (key, enForm, trForm) => {
    expect(makeT("en")(key)).toMatch(enForm);
    expect(makeT("tr")(key)).toMatch(trForm);
  });
});

describe("t", () => {
  const en = makeT("en");

  it.each([
    ["a section", "home"],
    ["a key past a text", "home.copy.extra"],
    ["an unknown section", "nope.copy"],
    ["an unknown key", "home.nope"],
    ["an inherited property", "home.constructor"],
    ["a prototype name as section", "__proto__.x"],
    ["the empty key", ""],
  ])("returns the key itself for %s", (_, key) => {
    expect(en(key)).toBe(key);
    expect(en(key, { n: 1 })).toBe(key);
  });

  it.each([
    ["en", "Attempt 3 of 5"],
    ["tr", "Deneme 3 / 5"],
  ])("fills conn.reconnectAttempt in %s", (lang, text) => {
    expect(makeT(lang)("conn.reconnectAttempt", { n: 3, max: "5" })).toBe(text);
  });

  it("fills auditLog.exported with the Turkish word order", () => {
    expect(makeT("tr")("auditLog.exported", { count: 12, filename: "audit.csv" })).toBe("12 kayıt audit.csv dosyasına aktarıldı");
    expect(en("auditLog.exported", { count: 12, filename: "audit.csv" })).toBe("Exported 12 records to audit.csv");
  });

  it.each([
    ["no parameters keep the template", "common.mAgo", undefined, "{n}m ago"],
    ["an unused parameter changes nothing", "home.copy", { n: 4 }, "Copy"],
    ["a missing parameter stays written", "conn.reconnectAttempt", { n: 2 }, "Attempt 2 of {max}"],
    ["numbers in shortest decimal form", "common.dAgo", { n: 2026 }, "2026d ago"],
    ["replacement text is taken literally", "common.hAgo", { n: "$& $1" }, "$& $1h ago"],
  ] as const)("%s", (_, key, params, text) => {
    expect(en(key, params as never)).toBe(text);
  });

  it("replaces a placeholder that occurs twice both times", async () => {
    const { Translations: T } = await import("../../src/i18n/dictionaries");
    T.en.common.never = "{n} and {n}";
    try {
      expect(makeT("en")("common.never", { n: 7 })).toBe("7 and 7");
    } finally {
      T.en.common.never = "Never";
    }
  });

  it.each(["de", "", "EN", "toString"])("a language without a dictionary (%j) returns every key", (lang) => {
    const t = makeT(lang);
    expect(t("home.copy")).toBe("home.copy");
    expect(t("conn.reconnectAttempt", { n: 1 })).toBe("conn.reconnectAttempt");
  });
});
