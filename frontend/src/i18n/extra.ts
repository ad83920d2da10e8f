// Texts of this frontend beyond the product's dictionaries: names that only
// assistive technology reads and the title of the export's save dialog.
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
  },
};
