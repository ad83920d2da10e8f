// Texts of this frontend beyond the product's dictionaries: names that only
// assistive technology reads, the title of the export's save dialog and the
// audio switch's word for a host whose audio capture could not start.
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
    session: {
      audioUnavailable: "Unavailable",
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
    session: {
      audioUnavailable: "Kullanılamıyor",
    },
  },
};
