// Writes examples/encuesta.xlsx: synthetic patient-survey comments in Spanish
// (no real patient wrote any of them), for the demo and the tests.
#include <xlsxwriter.h>

#include <cstdio>
#include <vector>

namespace {

// Builds a two-sheet workbook from a table of survey answers compiled into the program. The table
// is filled before main starts and never changes. main walks it once, turning each entry's
// position into a row, an ID and a date, then adds a sheet of notes whose total comes from the
// same table. Cells are handed to the library as they are produced, and the result of the final
// close decides the exit status.
struct Response {
  const char* service;
  const char* comment;  // nullptr leaves the cell empty
};

// Order matters: an entry's index fixes its row, ID and date, so inserting one in the middle
// shifts all those after it. Among ordinary comments are edge cases: one absent, one of three
// spaces, the literal words "nan" and "None", one with a line break, some with quotes and one very
// long. The pointers refer to string literals, so nothing here needs freeing.
const std::vector<Response> kResponses = {
    {"Urgencias", "Esperé más de cuatro horas en urgencias sin que nadie me informara de nada."},
    {"Consultas externas",
     "La doctora fue muy amable y me explicó todo con paciencia. Excelente atención."},
    {"Hospitalización", "La comida llegaba fría todos los días y era bastante sosa."},
    {"Hospitalización", "Las enfermeras del turno de noche fueron un encanto, siempre atentas."},
    {"Urgencias", "Muy mal. El trato de la recepcionista fue grosero y despectivo."},
    {"Consultas externas", "Me cambiaron la cita tres veces sin avisar, perdí un día de trabajo."},
    {"Hospitalización", "La habitación estaba limpia y el baño impecable."},
    {"Maternidad", "Gracias al equipo de maternidad, nos sentimos acompañados en todo momento."},
    {"Urgencias", nullptr},
    {"Consultas externas", "nan"},
    {"Hospitalización", "Los baños de la planta 3 estaban sucios, con papeles en el suelo."},
    {"Cirugía",
     "El cirujano me explicó la operación, los riesgos y la recuperación. Muy profesional."},
    {"Urgencias", "   "},
    {"Consultas externas", "Tardaron semanas en darme cita para el especialista."},
    {"Hospitalización", "La comida, sinceramente, mejor que en casa: variada, caliente y sabrosa."},
    {"Cirugía", "Todo correcto, sin más."},
    {"Urgencias", "None"},
    {"Pediatría", "Las pediatras trataron a mi hijo con muchísimo cariño, \"como si fuera suyo\"."},
    {"Hospitalización",
     "Ruido constante por la noche, imposible descansar.\nAdemás la cama estaba rota."},
    {"Consultas externas", "La información sobre el tratamiento fue confusa y contradictoria."},
    {"Urgencias", "Me atendieron rápido y con mucha profesionalidad, gracias."},
    {"Cirugía", "El aparcamiento es carísimo, y no hay plazas libres nunca."},
    {"Maternidad", "Personal excelente, instalaciones modernas y limpias. Repetiría sin duda."},
    {"Hospitalización",
     "Quiero dejar constancia de mi experiencia durante los once días de ingreso de mi madre. "
     "Al principio la atención fue buena: la acogida en planta fue cordial y el médico de guardia "
     "nos dedicó tiempo. Sin embargo, a partir del tercer día empezaron los problemas: las "
     "medicaciones se retrasaban, nadie sabía decirnos cuándo vendría el especialista, y tuvimos "
     "que preguntar hasta cinco veces por los resultados de las pruebas. La limpieza de la "
     "habitación era irregular, algunos días no pasaba nadie. La comida no se adaptaba a su "
     "dieta para diabéticos a pesar de haberlo indicado varias veces. Quiero destacar, eso sí, a "
     "dos enfermeras del turno de tarde, que fueron un apoyo enorme y siempre tuvieron una "
     "sonrisa. En general, la experiencia fue agridulce y creo que hay mucho margen de mejora en "
     "la coordinación entre turnos y en la comunicación con las familias."},
    {"Urgencias",
     "Sala de espera abarrotada, sin sillas suficientes, y con el aire acondicionado roto."},
    {"Consultas externas", "Puntuales, amables y eficaces. Así da gusto."},
    {"Pediatría", "Mi hija tenía miedo y el enfermero la tranquilizó con juegos. ¡Gracias!"},
    {"Hospitalización", "Nadie me explicó el alta, me dieron un papel y ya."},
    {"Cirugía", "Me sentí seguro en todo momento; comprobaron mi identidad antes de cada prueba."},
    {"Urgencias", "Tiempo de espera razonable, pero el triaje fue muy frío."},
    {"Consultas externas",
     "La aplicación para pedir cita no funciona, y por teléfono nunca contestan."},
    {"Hospitalización", "Buen trato, buena comida, buena limpieza. Nada que objetar."},
    {"Maternidad", "El parto fue largo, pero la matrona estuvo a nuestro lado todo el rato."},
    {"Urgencias",
     "Pésima experiencia: me dieron el alta sin hacerme ninguna prueba y volví al día siguiente "
     "peor."},
    {"Cirugía",
     "La enfermera de quirófano, \"Lucía\", nos informó de cada paso, gracias, de verdad."},
    {"Consultas externas", "Correcto."},
    {"Hospitalización", "Las paredes desconchadas y las ventanas que no cierran dan mala imagen."},
    {"Pediatría", "Esperamos dos horas con un bebé con fiebre, sin ninguna prioridad."},
    {"Urgencias", "El médico ni me miró a la cara, solo tecleaba en el ordenador."},
    {"Maternidad", "Me ayudaron muchísimo con la lactancia. Un diez para todo el equipo."},
};

}  // namespace

// Takes an optional output path; further arguments are ignored. Returns 0 once the workbook is
// written and 1 if closing it fails.
int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "encuesta.xlsx";
  lxw_workbook* workbook = workbook_new(path);
  lxw_format* bold = workbook_add_format(workbook);
  format_set_bold(bold);
  // A date is stored as a plain serial number, so without this format 1 March 2024 would show as
  // 45352.
  lxw_format* date = workbook_add_format(workbook);
  format_set_num_format(date, "dd/mm/yyyy");

  lxw_worksheet* sheet = workbook_add_worksheet(workbook, "Respuestas");
  const char* headers[] = {"Response ID", "Fecha", "Servicio", "Comments"};
  for (lxw_col_t c = 0; c < 4; ++c) worksheet_write_string(sheet, 0, c, headers[c], bold);
  // The two middle arguments are the first and last column of the range, zero-based, so this
  // widens column B alone.
  worksheet_set_column(sheet, 1, 1, 12, nullptr);
  worksheet_set_column(sheet, 2, 2, 20, nullptr);
  worksheet_set_column(sheet, 3, 3, 80, nullptr);
  for (std::size_t i = 0; i < kResponses.size(); ++i) {
    // Row 0 holds the headers, so entry 0 goes to row 1, which a spreadsheet shows as row 2.
    lxw_row_t row = static_cast<lxw_row_t>(i + 1);
    // IDs run on from 1001 without gaps: the entry with no comment, at index 8, still gets 1009.
    worksheet_write_number(sheet, row, 0, 1001 + static_cast<double>(i), nullptr);
    // The remainder keeps the day between 1 and 28: index 27 gives 28 March and index 28 starts
    // again at 1 March. Dates therefore repeat and do not rise steadily with the ID.
    lxw_datetime when = {2024, 3, 1 + static_cast<int>(i % 28), 0, 0, 0};
    worksheet_write_datetime(sheet, row, 1, &when, date);
    worksheet_write_string(sheet, row, 2, kResponses[i].service, nullptr);
    // Only a null pointer skips the cell; the text of three spaces is still written as a string.
    // The row keeps its ID, date and service either way.
    if (kResponses[i].comment)
      worksheet_write_string(sheet, row, 3, kResponses[i].comment, nullptr);
  }

  // Added second, so the answers stay the first sheet in the workbook.
  lxw_worksheet* notes = workbook_add_worksheet(workbook, "Notas");
  worksheet_write_string(notes, 0, 0, "Encuesta de satisfacción de pacientes (datos sintéticos)",
                         bold);
  worksheet_write_string(notes, 1, 0, "Periodo", nullptr);
  worksheet_write_string(notes, 1, 1, "Marzo 2024", nullptr);
  worksheet_write_string(notes, 2, 0, "Respuestas", nullptr);
  // Counts every entry, including those whose comment is absent or blank, so it equals the number
  // of data rows on the first sheet.
  worksheet_write_number(notes, 2, 1, static_cast<double>(kResponses.size()), nullptr);

  // The file is assembled and saved here, so an unwritable path shows up at this point. The call
  // also frees the workbook with its sheets and formats, so none of those pointers may be used
  // afterwards.
  lxw_error err = workbook_close(workbook);
  if (err != LXW_NO_ERROR) {
    std::fprintf(stderr, "could not write %s: %s\n", path, lxw_strerror(err));
    return 1;
  }
  return 0;
}
