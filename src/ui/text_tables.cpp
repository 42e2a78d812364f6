/*
 * Holds the two tables of texts the player sees, one per language, and the two lookups that reach
 * them: textFor maps a Lang to its table and parseLang turns a two-letter code into a Lang. Each
 * table is a Text filled by position, so its entries must stay in the exact member order of Text.
 * The numbered comment beside each entry mirrors the number in the header. Both tables are
 * constant objects of static storage duration, so the pointers they hold and the references
 * textFor returns stay valid for the whole run.
 */
#include "ui/text_tables.h"

namespace {

// Both languages show the same session code placeholder.
constexpr const char* codePlaceholderText = "DRVK-XXXX-XXXX";

}  // namespace

// Aggregate initialisation fills the members of Text in declaration order, not by name, so an
// entry moved or dropped shifts every later text into the wrong field without any error. Too many
// entries fail to compile, but too few leave the remaining pointers null. The extern declaration
// in the header, seen through the include above, gives this const object external linkage; a
// namespace-scope const would otherwise stay private to this file. Inside these literals a doubled
// backslash stands for one, so the temporary folder entry shows Windows\Temp.
const Text englishText = {
    // 0 acceptTerms
    "By running this software you accept the terms and conditions.",
    // 1 whatThisReads
    "what this reads",
    // 2 readsProcesses
    "running processes — name, path and start time",
    // 3 readsRecentFiles
    "recent files — names and timestamps, never contents",
    // 4 readsSystemFiles
    "system files — names, paths, sizes and modification dates of the files on every fixed drive; never the contents, except the SHA-256 hash of a file whose name matches a rule; names are compared on your computer and only matches and the number of entries per drive are sent",
    // 5 readsMinecraftFolders
    "Minecraft folders — file names, dates, hashes and launcher profiles; installed launchers from folders, shortcuts and the installed programs registry",
    // 6 readsJavaProcesses
    "Java and Minecraft processes — the launcher, version, start arguments and window title; arguments are compared on your computer and only matches are sent",
    // 7 readsExecutionHistory
    "execution history — names and dates of the Prefetch files; paths and last run time from the BAM registry for every account on this computer; paths, last run time and run count from the UserAssist registry for your account; whether Prefetch is enabled; entries are compared on your computer and only matches and the number of entries per source are sent",
    // 8 readsRecycleBin
    "recycle bin — for each deleted item, the original path, size and deletion time, read from its $I metadata record on every fixed drive; never the contents of the deleted item; names are compared on your computer and only matches and the number of entries per drive are sent",
    // 9 readsTempFolders
    "temporary folders — names, sizes and dates of the files in your account's %TEMP% and in Windows\\Temp; a file whose name matches a rule also has its SHA-256 hash computed; names are compared on your computer and only matches and the number of files per folder are sent",
    // 10 readsUsbHistory
    "USB history — name, serial number, first and last connection and description of the USB devices Windows has recorded; this list is sent as is",
    // 11 readsThisProgram
    "this program — its version and the SHA-256 hash of its own file, so the report states which client produced it",
    // 12 readOnlyNote
    "Read only. Nothing on your computer is changed, moved or kept.",
    // 13 continueLabel
    "continue",
    // 14 exitLabel
    "exit",
    // 15 sessionCodeLabel
    "session code",
    // 16 codePlaceholder
    codePlaceholderText,
    // 17 codePrompt
    "Paste or type the code staff gave you and press enter.",
    // 18 checking
    "checking",
    // 19 codeInvalid
    "The code is not valid or does not exist. Check it and try again.",
    // 20 stagePreparing
    "preparing",
    // 21 stageWorking
    "working",
    // 22 stageFinishing
    "finishing",
    // 23 waitingForStaff
    "waiting for the staff to finish",
    // 24 elapsedLabel
    "elapsed",
    // 25 scanCompleteTitle
    "Scan complete",
    // 26 scanCompleteBody
    "The results were sent to the staff who started the session.",
    // 27 sessionClosedTitle
    "Session closed",
    // 28 sessionClosedBody
    "The staff ended the session.",
    // 29 pressAnyKey
    "press any key to exit",
    // 30 canCloseWindow
    "You can close this window",
    // 31 learnMore
    "Want to run screenshares like this? Learn more at",
    // 32 officialDomain
    "Official domain:",
    // 33 downloadOnlyThere
    "Only download this program from there.",
    // 34 codeUsed
    "This code was already used. Ask staff for a new one.",
    // 35 codeExpired
    "This code has expired. Ask staff for a new one.",
    // 36 tooManyAttempts
    "Too many attempts. Ask staff for a new code.",
    // 37 cannotConnect
    "Could not connect to the server. Check your connection.",
    // 38 serverError
    "The server returned an error. Try again later.",
    // 39 sessionFailed
    "The session could not continue.",
    // 40 rulesBadSignature
    "The detection rules do not carry a valid signature. Ask staff for an up to date download link.",
    // 41 rulesUnknownKey
    "The rules are signed with a key this client does not know. Download the latest version of the client.",
    // 42 rulesExpired
    "The detection rules have expired. Check your computer's date and time, or ask staff to check.",
    // 43 scrollLabel
    "scroll",
    // 44 scanUnsentBody
    "Some results could not be sent. The staff have been told that the results are incomplete.",
};

// Keeps the same order and count as the English table, so a member added to Text needs its Spanish
// entry at the matching position. Only the session code placeholder is shared with the English
// table, through codePlaceholderText. Every other entry must be edited in both tables separately.
// textFor returns this table for any Lang that is not english, so it also serves a value outside
// the two enumerators, such as static_cast<Lang>(5).
const Text spanishText = {
    // 0 acceptTerms
    "Al ejecutar este software aceptas los términos y condiciones.",
    // 1 whatThisReads
    "lo que lee",
    // 2 readsProcesses
    "procesos en ejecución — nombre, ruta y hora de inicio",
    // 3 readsRecentFiles
    "archivos recientes — nombres y fechas, nunca el contenido",
    // 4 readsSystemFiles
    "archivos del sistema — nombres, rutas, tamaños y fechas de modificación de los archivos de todos los discos fijos; nunca el contenido, salvo el hash SHA-256 de un archivo cuyo nombre coincide con una regla; los nombres se comparan en tu equipo y solo se envían las coincidencias y el número de entradas de cada disco",
    // 5 readsMinecraftFolders
    "carpetas de Minecraft — nombres, fechas, hashes y perfiles del launcher; launchers instalados según carpetas, accesos directos y el registro de programas instalados",
    // 6 readsJavaProcesses
    "procesos de Java y Minecraft — el launcher, la versión, los argumentos de inicio y el título de la ventana; los argumentos se comparan en tu equipo y solo se envían las coincidencias",
    // 7 readsExecutionHistory
    "historial de ejecución — nombres y fechas de los archivos de Prefetch; rutas y hora de última ejecución del registro BAM de todas las cuentas del equipo; rutas, hora de última ejecución y número de ejecuciones del registro UserAssist de tu cuenta; si Prefetch está activado; se comparan en tu equipo y solo se envían las coincidencias y el número de entradas de cada fuente",
    // 8 readsRecycleBin
    "papelera de reciclaje — de cada elemento eliminado, la ruta original, el tamaño y la fecha de eliminación, leídos de sus registros de metadatos $I en cada disco fijo; nunca el contenido del elemento eliminado; los nombres se comparan en tu equipo y solo se envían las coincidencias y el número de entradas de cada disco",
    // 9 readsTempFolders
    "carpetas temporales — nombres, tamaños y fechas de los archivos de %TEMP% de tu cuenta y de Windows\\Temp; de un archivo cuyo nombre coincide con una regla también se calcula el hash SHA-256; los nombres se comparan en tu equipo y solo se envían las coincidencias y el número de archivos de cada carpeta",
    // 10 readsUsbHistory
    "historial de USB — nombre, número de serie, primera y última conexión y descripción de los dispositivos USB que Windows tiene registrados; esta lista se envía tal cual",
    // 11 readsThisProgram
    "este programa — su versión y el hash SHA-256 de su propio archivo, para que el informe indique qué cliente lo generó",
    // 12 readOnlyNote
    "Solo lectura. Nada en tu equipo se cambia, se mueve ni se conserva.",
    // 13 continueLabel
    "continuar",
    // 14 exitLabel
    "salir",
    // 15 sessionCodeLabel
    "código de sesión",
    // 16 codePlaceholder
    codePlaceholderText,
    // 17 codePrompt
    "Pega o escribe el código que te dio el staff y pulsa enter.",
    // 18 checking
    "comprobando",
    // 19 codeInvalid
    "El código no es válido o no existe. Revísalo e inténtalo de nuevo.",
    // 20 stagePreparing
    "preparando",
    // 21 stageWorking
    "trabajando",
    // 22 stageFinishing
    "finalizando",
    // 23 waitingForStaff
    "esperando a que el staff finalice",
    // 24 elapsedLabel
    "tiempo",
    // 25 scanCompleteTitle
    "Escaneo completado",
    // 26 scanCompleteBody
    "Los resultados se enviaron al staff que inició la sesión.",
    // 27 sessionClosedTitle
    "Sesión cerrada",
    // 28 sessionClosedBody
    "El staff finalizó la sesión.",
    // 29 pressAnyKey
    "pulsa cualquier tecla para salir",
    // 30 canCloseWindow
    "Puedes cerrar esta ventana",
    // 31 learnMore
    "¿Quieres hacer screenshares como este? Conoce más en",
    // 32 officialDomain
    "Dominio oficial:",
    // 33 downloadOnlyThere
    "Descarga este programa solo desde ahí.",
    // 34 codeUsed
    "Este código ya se usó. Pide uno nuevo al staff.",
    // 35 codeExpired
    "Este código caducó. Pide uno nuevo al staff.",
    // 36 tooManyAttempts
    "Demasiados intentos. Pide un código nuevo al staff.",
    // 37 cannotConnect
    "No se pudo conectar con el servidor. Revisa tu conexión.",
    // 38 serverError
    "El servidor respondió con un error. Inténtalo de nuevo más tarde.",
    // 39 sessionFailed
    "La sesión no pudo continuar.",
    // 40 rulesBadSignature
    "Las reglas de detección no tienen una firma válida. Pide al staff un enlace de descarga actualizado.",
    // 41 rulesUnknownKey
    "Las reglas están firmadas con una clave que este cliente no conoce. Descarga la última versión del cliente.",
    // 42 rulesExpired
    "Las reglas de detección han caducado. Revisa la fecha y hora de tu equipo o pide al staff que lo revise.",
    // 43 scrollLabel
    "desplazar",
    // 44 scanUnsentBody
    "Algunos resultados no se pudieron enviar. Se avisó al staff de que los resultados están incompletos.",
};

// Only Lang::english picks the English table. Lang::spanish (0) and any other value of the int32
// underlying type pick the Spanish one, so the function has no failing case and always returns one
// of the two static tables.
const Text& textFor(Lang lang) { return lang == Lang::english ? englishText : spanishText; }

// Matching is exact and case-sensitive: "es" gives spanish and "en" gives english, while "ES",
// "en-US", "e" or an empty string give an empty optional.
std::optional<Lang> parseLang(const std::string& value) {
  // The length is checked first, so a value that is not exactly two bytes, such as "en-US" with
  // five, is rejected before any text comparison.
  if (value.size() != 2) return std::nullopt;
  // Lang::spanish is the enumerator with value 0.
  if (value == "es") return Lang::spanish;
  if (value == "en") return Lang::english;
  // Two-byte values that are neither code, such as "fr" or "En", end here.
  return std::nullopt;
}
