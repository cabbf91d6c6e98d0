#include "core/broker/MainTexts.h"

namespace broker {

MainTexts mainTexts(const std::string& language) {
    MainTexts t;
    t.sessionRunning =
        "A supporter is connected to this computer now. You can end the session at any time "
        "with \"End session\" in the small panel.";
    t.quitDuringSession = "A session is running. Quit and end it?";
    t.sessionEnded = "The support session has ended. The program closes now.";
    std::string before;  // instruction text before the quoted caption
    std::string after = "\"";
    if (language == "DE") {
        t.waiting = "Bitte teilen Sie Ihrem Partner die angezeigte Verbindungsnummer mit.";
        t.remoteControl = "Fern&steuerung";
        t.fileTransfer = "Datei&übertragung";
        t.connectCaption = "Verbinden...";
        before = "Bitte fragen Sie die Verbindungsnummer Ihres Partners ein und klicken sie auf \"";
        t.exitHint = "Beenden";
    } else if (language == "ES") {
        t.waiting = "Por favor, dígale a su partner los números que aperecen, si usted está "
                    "esperando para una conexión.";
        t.remoteControl = "&Mando a distancia";
        t.fileTransfer = "&Transferencia de archivos";
        t.connectCaption = "Conectar...";
        before = "Pídale a su partner para los números de conexión, entonces pulse \"";
        t.exitHint = "Salida";
    } else if (language == "FR") {
        t.waiting = "Merci de communiquer les numéros suivants `a votre interlocuteur.";
        t.remoteControl = "Télé&commande";
        t.fileTransfer = "&Transfert de fichiers";
        t.connectCaption = "Connexion...";
        before = "Demandez les numéros `a votre interlocuteur, puis appuyez sur \"";
        t.exitHint = "Quitter";
    } else if (language == "IT") {
        t.waiting = "Si prega di comunicare al suo partner i numeri visualizzati, se si e in "
                    "attesa di una connessione.";
        t.remoteControl = "Tele&comando";
        t.fileTransfer = "Il &trasferimento di file";
        t.connectCaption = "Collegare...";
        before = "Chiedere del suo partner per i numeri di connessione, quindi premere \"";
        t.exitHint = "Uscire";
    } else if (language == "HU") {
        t.waiting = "Kérem, mondja meg a partnerének a kiírt számokat, ha csatlakozásra vár.";
        t.remoteControl = "Táv&vezérlés";
        t.fileTransfer = "Fájl&átvitel";
        t.connectCaption = "Csatlakozás...";
        before = "Kérdezze meg a partnerétől a kapcsolódási számokat, majd nyomjon \"";
        after = "\"-t";
        t.exitHint = "Kilép";
    } else {
        t.waiting = "Please tell your partner the displayed numbers if you are waiting for a "
                    "connection.";
        t.remoteControl = "Remote&Control";
        t.fileTransfer = "File&Transfer";
        t.connectCaption = "Connect...";
        before = "Ask your partner for the connection numbers, then press \"";
        t.exitHint = "Exit";
    }
    t.instruction = before + t.connectCaption + after;
    return t;
}

}  // namespace broker
