// The help page: what the meter does, how it is wired and calibrated, and
// its keys. Modal: it waits for any key, throws the key away and leaves the
// screen black with the colour it found.
#include "platform/bios/bios.h"
#include "platform/graphics/graph.h"
#include "screen/screen.h"
#include "state/state.h"

void help() {
  const int tcolor = getcolor();
  const Phase before = phase;
  phase = Phase::help;
  fullbox(0, 0, 639, 479, kBlue);
  box(5, 5, 634, 474, kWhite, 1);
  box(8, 8, 631, 471, kWhite, 1);
  setcolor(kYellow);
  outtext_centred(25, "ИЗМЕРИТЕЛЬ ЕМКОСТИ");
  outtextxy(66, 55, "Вашему вниманию предлагается программа, позволяющая измерять емкости");
  outtextxy(28, 65, "конденсаторов с помощью двух проводов, подключенных к СОМ-порту.");
  outtextxy(66, 75, "В качестве \"плюсового\" щупа используется вывод RTS,  в качестве \"ми-");
  outtextxy(28, 85, "нусового\" щупа используется вывод DCD.");
  outtextxy(66, 105, "9 -pin раз'ем: RTS - 7-й , DCD - 1-й контакты.");
  outtextxy(66, 115, "25-pin раз'ем: RTS - 4-й , DCD - 8-й контакты.");
  outtextxy(66, 135, "Для запуска программы необходимы три файла: TOVRAKS.EXE, EGAVGA.BGI,");
  outtextxy(28, 145, "ZEMBRIVO.EXE, размещенных  в  одном каталоге. В процессе работы программа");
  outtextxy(28, 155, "создает  свой служебный файл  CONST.KOR.");
  outtextxy(66, 165, "Прибор имеет две ступени ручной калибровки: 0,1% и 0,01% от номинала ");
  outtextxy(28, 175, "емкости, подключенной к измерителю.");
  outtextxy(66, 185, "Режим  \"Автокалибровка\"  включается автоматически при первом запуске");
  outtextxy(28, 195, "программы и предназначен для грубой настройки  измерителя. Чтобы получить");
  outtextxy(28, 205, "более точные результаты измерения необходимо:");
  outtextxy(66, 225, "1. Запускать TOVRAKS.EXE в среде MS-DOS.");
  outtextxy(66, 235, "2. Калибровать прибор с помощью конденсатора известной  емкости");
  outtextxy(90, 245, "(желательно около 100 nF) перед каждым измерением.");
  setcolor(kLightCyan);
  outtext_centred(275, "*** З А П О М Н И Т Е ***");
  // The key lines form one block at the x of the longest of them.
  const char* keys_call = "ВЫЗОВ ОПИСАНИЯ ПРОГРАММЫ (это окно) - клавиши \"Ctrl+F1\".";
  const int keys_x = centred_x(keys_call);
  outtextxy(keys_x, 295, keys_call);
  outtextxy(keys_x, 305, "КНОПКА \"Старт\" - клавиша \"Enter\".");
  outtextxy(keys_x, 315, "1-я ступень калибровки (0,01%): клавиши \"<\",\">\".");
  outtextxy(keys_x, 325, "2-я ступень калибровки ( 0,1%): клавиши \"Shift+<\",\"Shift+>\".");
  outtext_centred(335, "ВЫХОД ИЗ ПРОГРАММЫ \"ИЗМЕРИТЕЛЬ ЕМКОСТИ\" - клавиша \"ЕND\".");
  setcolor(kWhite);
  outtext_centred(445, "Для продолжения нажмите любую клавишу...");
  bioskey(0);  // any key closes the page and does nothing else
  fullbox(0, 0, 639, 479, kBlack);
  setcolor(tcolor);
  phase = before;
}
