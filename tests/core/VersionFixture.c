/* Small programs and a library whose version information the FileVersion tests read. Built
   with orvi_embed_version_info, or with FIXTURE_VARIANT set to carry a hand-made section. */

#define SECTION __attribute__((section(".orvi.versioninfo"), used, aligned(1))) static const char info[]

#if FIXTURE_VARIANT == 1 /* unknown format version */
SECTION = "ORVI-VERSIONINFO 2\n"
          "\\VarFileInfo\\Translation=041904E3\n"
          "\\StringFileInfo\\041904E3\\FileVersion=1.1.1.1\n";
#elif FIXTURE_VARIANT == 2 /* translation table that is no table */
SECTION = "ORVI-VERSIONINFO 1\n"
          "\\VarFileInfo\\Translation=0419-4E3\n"
          "\\StringFileInfo\\041904E3\\FileVersion=1.1.1.1\n";
#elif FIXTURE_VARIANT == 3 /* two translations, CR LF lines: the first entry counts */
SECTION = "ORVI-VERSIONINFO 1\r\n"
          "\\VarFileInfo\\Translation=  040904B0 041904E3\r\n"
          "\\StringFileInfo\\041904E3\\FileVersion=1.0.0.1\r\n"
          "\\StringFileInfo\\040904B0\\FileVersion=2.0.0.2\r\n";
#elif FIXTURE_VARIANT == 4 /* keys written in lower case, a non-ASCII value */
SECTION = "ORVI-VERSIONINFO 1\n"
          "\\varfileinfo\\translation=041904e3\n"
          "\\stringfileinfo\\041904e3\\fileversion=3.0.0.3 (сборка)\n";
#elif FIXTURE_VARIANT == 5 /* empty section */
SECTION = "";
#elif FIXTURE_VARIANT == 6 /* translation but no FileVersion */
SECTION = "ORVI-VERSIONINFO 1\n"
          "\\VarFileInfo\\Translation=041904E3\n"
          "\\StringFileInfo\\041904E3\\ProductVersion=4.0.0.4\n";
#endif

int main(void)
{
    return 0;
}
