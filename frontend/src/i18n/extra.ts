// Texts of this frontend beyond the product's dictionaries: names that only
// assistive technology reads, the title of the export's save dialog and the
// viewer's words on why its session ended.
// Same keys in both languages.

export const ExtraTexts: Record<"en" | "tr", Record<string, Record<string, string>>> = {
  en: {
    a11y: {
      close: "Close",
      back: "Back",
      remove: "Remove",
      closeSession: "Close session",
    },
    export: {
      saveTitle: "Export audit log",
    },
    sessionEnd: {
      kicked: "The host ended the session and removed you from it.",
      hostStopped: "The host ended the session: it stopped hosting.",
      hostEnded: "The host ended the session.",
      streamFailed: "The session ended because a stream failed.",
    },
  },
  tr: {
    a11y: {
      close: "Kapat",
      back: "Geri",
      remove: "Kaldır",
      closeSession: "Oturumu kapat",
    },
    export: {
      saveTitle: "Denetim günlüğünü dışa aktar",
    },
    sessionEnd: {
      kicked: "Ana bilgisayar oturumu sonlandırdı ve sizi oturumdan çıkardı.",
      hostStopped: "Ana bilgisayar oturumu sonlandırdı: barındırmayı durdurdu.",
      hostEnded: "Ana bilgisayar oturumu sonlandırdı.",
      streamFailed: "Bir veri akışı başarısız olduğu için oturum sona erdi.",
    },
  },
};
