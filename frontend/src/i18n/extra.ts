// Texts of this frontend beyond the product's dictionaries: names that only
// assistive technology reads, the title of the export's save dialog and the
// audio switch's word for a host whose audio capture could not start, what
// both sides say of a shared window that cannot be shown, and the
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
    session: {
      audioUnavailable: "Unavailable",
      windowHidden: "The shared window is closed or hidden",
      windowOffScreen: "The shared window is off the screen",
      remoteWindowHidden: "The host's shared window is closed or hidden",
      remoteWindowOffScreen: "The host's shared window is off its screen",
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
    session: {
      audioUnavailable: "Kullanılamıyor",
      windowHidden: "Paylaşılan pencere kapalı ya da gizli",
      windowOffScreen: "Paylaşılan pencere ekranın dışında",
      remoteWindowHidden: "Karşı tarafın paylaştığı pencere kapalı ya da gizli",
      remoteWindowOffScreen: "Karşı tarafın paylaştığı pencere ekranının dışında",
    },
    sessionEnd: {
      kicked: "Ana bilgisayar oturumu sonlandırdı ve sizi oturumdan çıkardı.",
      hostStopped: "Ana bilgisayar oturumu sonlandırdı: barındırmayı durdurdu.",
      hostEnded: "Ana bilgisayar oturumu sonlandırdı.",
      streamFailed: "Bir veri akışı başarısız olduğu için oturum sona erdi.",
    },
  },
};
