// Every text the page writes comes from the catalogue: no text in the
// components' markup is written out in English, the Turkish texts carry
// their letters, and what the backend hands over in English (its error
// texts, peer labels, audit records) is worded from the catalogue in both
// languages.
import { describe, expect, it } from "vitest";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import ts from "typescript";
import { Translations } from "../../src/i18n/dictionaries";
import { ExtraTexts } from "../../src/i18n/extra";
import { WordTexts } from "../../src/i18n/words";
import { makeT } from "../../src/i18n/translate";
import { auditDetails, auditKindLabel, describeError, errorSentence, peerLabel, windowTitle } from "../../src/lib/words";

const SRC = join(__dirname, "../../src");

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((n) => {
    const p = join(dir, n);
    return statSync(p).isDirectory() ? files(p) : p.endsWith(".tsx") ? [p] : [];
  });
}

// Texts the screens show as they stand in every language: the product's
// name, the two language names, sample digits and marks, units.
// The graph's legends are abbreviations that stay as in English; the
// rendezvous field's placeholder shows the form of an address.
const FIXED = new Set(["VuzeRuduze", "English", "Türkçe", "123 456 789", "A3:F2:9B:C1", "fps", "ms", "↑ BW", "x", "v", "B/s", "MB/s", "FPS", "RTT", "BW", "host:9800"]);
const ATTRIBUTES = new Set(["title", "aria-label", "placeholder", "alt", "label"]);

// Every text written into the markup of a component: element text, the
// attributes a person reads, and string literals inside a {…} of the markup.
function writtenTexts(file: string): { text: string; where: string }[] {
  const source = ts.createSourceFile(file, readFileSync(file, "utf8"), ts.ScriptTarget.Latest, true, ts.ScriptKind.TSX);
  const out: { text: string; where: string }[] = [];
  const at = (n: ts.Node) => `${relative(SRC, file)}:${source.getLineAndCharacterOfPosition(n.getStart()).line + 1}`;
  const visit = (n: ts.Node, inMarkup: boolean) => {
    if (ts.isJsxText(n)) {
      const text = n.getText().replace(/\s+/g, " ").trim();
      if (text) out.push({ text, where: at(n) });
    } else if (ts.isJsxAttribute(n)) {
      const name = n.name.getText();
      if (ATTRIBUTES.has(name) && n.initializer && ts.isStringLiteral(n.initializer)) out.push({ text: n.initializer.text, where: at(n) });
      if (n.initializer && ts.isJsxExpression(n.initializer) && ATTRIBUTES.has(name)) ts.forEachChild(n.initializer, (c) => visit(c, true));
      return;
    } else if (inMarkup && (ts.isStringLiteral(n) || ts.isNoSubstitutionTemplateLiteral(n))) {
      // A literal that is a key of t(...), a class name or a comparison is no text.
      const parent = n.parent;
      const isKey = ts.isCallExpression(parent) && parent.expression.getText() === "t";
      const isCompare = ts.isBinaryExpression(parent) && /^(===|!==|==|!=)$/.test(parent.operatorToken.getText());
      if (!isKey && !isCompare) out.push({ text: n.text, where: at(n) });
    } else if (ts.isTemplateExpression(n) && inMarkup) {
      for (const part of [n.head, ...n.templateSpans.map((s) => s.literal)]) if (part.text.trim()) out.push({ text: part.text, where: at(n) });
    }
    const markup = inMarkup || ts.isJsxExpression(n);
    ts.forEachChild(n, (c) => visit(c, markup && !ts.isJsxAttribute(c)));
  };
  visit(source, false);
  return out;
}

// Whether a written text is a text a person reads: a catalogue key, a value
// or identifier in lower case ("device_name", "dark") and a class list are
// not; a word with a capital letter ("Trusted") or two plain words are.
const KEY = makeT("en");
function isText(text: string): boolean {
  const trimmed = text.trim();
  if (FIXED.has(trimmed) || KEY(trimmed) !== trimmed) return false;
  const tokens = trimmed.split(/\s+/);
  if (tokens.some((w) => /\p{Lu}/u.test(w) && /\p{L}{2,}/u.test(w) && !/^#[0-9a-fA-F]+$/.test(w))) return true;
  return tokens.filter((w) => /^\p{L}{2,}[.,!?:…]*$/u.test(w)).length >= 2;
}

describe("the markup writes no text of its own", () => {
  it("every text in a component's markup is looked up in the catalogue", () => {
    const found = files(SRC).flatMap(writtenTexts).filter(({ text }) => isText(text));
    expect(found.map((f) => `${f.where}: ${JSON.stringify(f.text)}`)).toEqual([]);
  });

  it.each([
    ["Trusted", true],
    ["E2E Encrypted", true],
    ["drop files here", true],
    [" - Primary", true],
    ["home.copy", false],
    ["device_name", false],
    ["from-emerald-500 to-teal-600", false],
    ["#22d3ee", false],
    ["VuzeRuduze", false],
  ])("%j is a text a person reads: %s", (text, expected) => {
    expect(isText(text)).toBe(expected);
  });
});

// Turkish words the way a keyboard without Turkish letters writes them.
const WITHOUT_LETTERS = /\b(Guncel\w*|Indir\w*|Simdi|Baslat\w*|Yukle\w*|Turkce|Cihaz Parmak Izi|Kimligi|Baglan\w*|Gonder\w*|Iptal|Degis\w*|Goster\w*|Ozel|Sifre\w*)\b/;

describe("the Turkish catalogue", () => {
  const trTexts = [Translations.tr, ExtraTexts.tr, WordTexts.tr].flatMap((d) => Object.entries(d).flatMap(([s, keys]) => Object.entries(keys).map(([k, v]) => [`${s}.${k}`, v] as const)));

  it("writes its words with their Turkish letters", () => {
    expect(trTexts.filter(([, v]) => WITHOUT_LETTERS.test(v))).toEqual([]);
  });

  it.each([
    ["update.available", "Güncelleme mevcut"],
    ["update.downloading", "İndiriliyor..."],
    ["update.installBtn", "Güncellemeyi Yükle"],
    ["update.restart", "Şimdi Yeniden Başlat"],
    ["update.checkBtn", "Güncellemeleri Denetle"],
    ["update.upToDate", "Güncelsiniz!"],
  ])("%s is %j", (key, text) => {
    expect(makeT("tr")(key)).toBe(text);
  });

  it("holds every key the words hold in English, with the same placeholders", () => {
    const names = (v: string) => [...v.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
    for (const [section, keys] of Object.entries(WordTexts.en)) {
      expect(Object.keys(WordTexts.tr[section]), section).toEqual(Object.keys(keys));
      for (const [k, v] of Object.entries(keys)) expect(names(WordTexts.tr[section][k]), `${section}.${k}`).toEqual(names(v));
    }
  });

  it("leaves no key of the words to the other catalogues", () => {
    for (const [section, keys] of Object.entries(WordTexts.en)) {
      for (const k of Object.keys(keys)) {
        const key = `${section}.${k}`;
        const inDict = (d: Record<string, Record<string, string>>) => Object.prototype.hasOwnProperty.call(d[section] ?? {}, k);
        expect(inDict(Translations.en) || inDict(ExtraTexts.en), key).toBe(false);
      }
    }
  });
});

// Error texts the backend writes (as its commands and sessions word them),
// with what the Turkish screen says for each.
const BACKEND_ERRORS: [string, string][] = [
  ["Already in a session. Disconnect first.", "Zaten bir oturum sürüyor. Önce bağlantıyı kesin."],
  ["Invalid address: invalid socket address syntax", "Bu, 192.168.1.5:4433 biçiminde bir adres değil"],
  // As the rendezvous server words an ID nobody is registered under.
  ["Peer lookup failed: connection failed: peer not found: no host is registered under this connection ID", "Bu kimlikle şu anda kayıtlı bir ana bilgisayar yok"],
  ["Failed to connect to rendezvous server: connection failed: signaling connect: could not resolve to any address", "Buluşma sunucusuna ulaşılamıyor: sunucunun adı bulunamıyor"],
  ["Registration failed: connection failed: registration failed: id taken", "Buluşma sunucusu bu ana bilgisayarı kaydetmedi: sunucu reddetti"],
  ["Connection failed: timed out", "Ana bilgisayara bağlanılamadı: karşı taraf zamanında yanıt vermedi"],
  ["Connection failed (direct + relay): connection failed: connection closed by peer: host busy", "Ana bilgisayar başka bir izleyiciyle meşgul. Daha sonra yeniden deneyin."],
  ["Handshake failed: connection closed: host busy", "Ana bilgisayar başka bir izleyiciyle meşgul. Daha sonra yeniden deneyin."],
  ["Handshake failed: stream closed during handshake", "Karşı tarafla güvenli el sıkışma başarısız oldu: karşı taraf bağlantıyı kapattı"],
  ["Accept failed: no application protocol", "Bir izleyicinin bağlantısı kabul edilemedi: bu programın protokolünü konuşmuyor"],
  ["Failed to start server: connection failed: bind failed: address in use", "Barındırma başlatılamadı: bağlantı noktasını başka bir program kullanıyor"],
  ["Not in fingerprint verification state", "Yanıt bekleyen bir kimlik doğrulaması yok"],
  ["No pending host fingerprint confirmation", "Yanıt bekleyen bir izleyici yok"],
  ["No pending host fingerprint confirmation: the viewer left before the answer", "İzleyici siz yanıt vermeden ayrıldı"],
  ["Connection failed: host busy", "Ana bilgisayar başka bir izleyiciyle meşgul. Daha sonra yeniden deneyin."],
  ["Handshake failed: stream error: read length failed: closed by peer: application error 0: host busy", "Ana bilgisayar başka bir izleyiciyle meşgul. Daha sonra yeniden deneyin."],
  ["Viewer not found: 127.0.0.1:40112", "Bu ana bilgisayara böyle bir izleyici bağlı değil"],
  ["Session ended, but it had not let go of its port and connections after 5s", "Oturum sona erdi, ancak bağlantılarını henüz bırakmadı"],
  ["Unknown quality preset: turbo", "Bilinmeyen kalite ön ayarı: turbo"],
  ["Must be hosting (listening) before registering", "Bağlantı kimliği almadan önce barındırmayı başlatın"],
  ["Failed to save config: disk full", "Ayarlar kaydedilemedi: disk dolu"],
  ["Password must be at least 6 characters", "Parola en az 6 karakter olmalıdır"],
  ["File not found: /tmp/a.txt", "/tmp/a.txt dosyası bulunamadı"],
  ["A file transfer is already in progress", "Başka bir dosya aktarımı hâlâ sürüyor"],
  ["No active session", "Süren bir oturum yok"],
  ["Desktop shell bridge is not available", "Programın penceresi arka uca bağlı değil"],
  // A transfer whose peer died in its middle, as the sender and the receiver tell it.
  ["network error: stream error: write payload failed: connection closed locally", "Dosya aktarımı yarıda kesildi: oturum sona erdi"],
  ["chunk receive failed: stream error: read payload failed: connection closed locally", "Dosya aktarımı yarıda kesildi: oturum sona erdi"],
];

describe("backend error texts", () => {
  const tr = makeT("tr");
  const en = makeT("en");
  it.each(BACKEND_ERRORS)("%j is worded in full in Turkish", (text, words) => {
    expect(errorSentence(tr, text)).toBe(words);
    expect(describeError(text).detail).toBeNull();
  });

  it("keeps a text it cannot word whole, after a sentence of its own", () => {
    const text = "something odd: the flux capacitor";
    expect(describeError(text)).toEqual({ key: "errors.unknown", cause: undefined, detail: text });
    expect(errorSentence(tr, text)).toBe("İstek başarısız oldu");
    // A known beginning with an unknown cause keeps the text as its detail.
    expect(describeError("Connection failed: quantum noise")).toMatchObject({ key: "errors.connectFailed", detail: "Connection failed: quantum noise" });
  });

  it("words an ID nobody is registered under as a whole sentence, and keeps another refusal of the lookup", () => {
    const text = "Peer lookup failed: connection failed: peer not found: no host is registered under this connection ID";
    expect(errorSentence(tr, text)).toBe("Bu kimlikle şu anda kayıtlı bir ana bilgisayar yok");
    expect(errorSentence(en, text)).toBe("No host is registered under this ID now");
    const limited = "Peer lookup failed: connection failed: peer not found: rate limit exceeded";
    expect(describeError(limited)).toMatchObject({ key: "errors.lookupFailed", detail: limited });
  });
});

describe("labels and records from the backend", () => {
  const tr = makeT("tr");
  const en = makeT("en");
  it.each([
    ["957714590 (127.0.0.1:4433) [direct]", "ID 957 714 590 at 127.0.0.1:4433, direct", "Kimlik 957 714 590, 127.0.0.1:4433, doğrudan"],
    ["482915736 (203.0.113.50:4433) [relay]", "ID 482 915 736 at 203.0.113.50:4433, through the relay", "Kimlik 482 915 736, 203.0.113.50:4433, aktarıcı üzerinden"],
    ["10.0.0.9:50123 [relay]", "10.0.0.9:50123, through the relay", "10.0.0.9:50123, aktarıcı üzerinden"],
    ["192.168.1.20:4433", "192.168.1.20:4433", "192.168.1.20:4433"],
  ])("the peer %j reads %j / %j", (label, english, turkish) => {
    expect(peerLabel(en, label)).toBe(english);
    expect(peerLabel(tr, label)).toBe(turkish);
  });

  it.each([
    ["SessionStarted", "host session aa:bb from cc:dd", "aa:bb cihazının cc:dd ile barındırdığı oturum"],
    ["SessionEnded", "session aa:bb: viewer left before the host answered", "aa:bb oturumu bitti: izleyici, ana bilgisayar yanıtlamadan ayrıldı"],
    ["AuthAttempt", "fingerprint aa:bb accepted", "aa:bb parmak izi kabul edildi"],
    ["AuthAttempt", "fingerprint aa:bb rejected", "aa:bb parmak izi reddedildi"],
  ])("a %s record %j reads %j", (kind, details, turkish) => {
    expect(auditDetails(tr, kind, details)).toEqual({ text: turkish, worded: true });
  });

  it("names every audit kind in Turkish and leaves an unknown kind as it is", () => {
    for (const kind of ["SessionStarted", "SessionEnded", "InputEvent", "FileTransfer", "ClipboardAccess", "AuthAttempt"]) {
      expect(auditKindLabel(tr, kind)).not.toBe(kind);
      expect(auditKindLabel(tr, kind)).not.toMatch(/^auditKinds\./);
    }
    expect(auditKindLabel(tr, "Other")).toBe("Other");
  });

  it("titles the window in the person's language", () => {
    expect(windowTitle(tr, { type: "Listening", addr: "0.0.0.0:4433" })).toBe("VuzeRuduze — 0.0.0.0:4433 üzerinde barındırılıyor");
    expect(windowTitle(en, { type: "Connected", remote_addr: "10.0.0.9:5 [relay]", mode: "host", relayed: true })).toBe("VuzeRuduze — Viewer: 10.0.0.9:5, through the relay");
  });
});
